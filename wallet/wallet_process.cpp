#include "wallet/wallet_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "session/entry_trust.hpp"
#include "session/owned_fd.hpp"
#include "session/program_spawn.hpp"
#include "session/socket_owner.hpp"

namespace pelmo::wallet {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// The kernel's record of the loopback connection whose own end is port `own` and
// whose far end is port `far`.
pelmo::session::tcp_socket_record loopback_socket(std::uint16_t own, std::uint16_t far) {
  return pelmo::session::find_tcp_socket("127.0.0.1", own, "127.0.0.1", far);
}

}  // namespace

std::error_code check_executable(const std::string& path) {
  if (path.empty() || path[0] != '/') return std::make_error_code(std::errc::invalid_argument);
  // Ours or root's, and nobody else may rewrite it: else another account chooses
  // what runs as us.
  const pelmo::session::owned_fd file(::open(path.c_str(), O_PATH | O_CLOEXEC));
  struct stat st {};
  if (!file.valid() || ::fstat(file.get(), &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode)) return std::make_error_code(std::errc::permission_denied);
  if (!pelmo::session::ours_or_roots(st) ||
      pelmo::session::writable_by_others(st, {file.get(), ""}))
    return std::make_error_code(std::errc::permission_denied);
  if (::access(path.c_str(), X_OK) != 0) return last_error();
  return {};
}

std::error_code spawn_process(const std::string& path, const std::vector<std::string>& args,
                              const std::string& folder, spawned_process& out) {
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return last_error();
  pelmo::session::spawn_request request;
  request.argv.push_back(path);
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  request.folder = folder;
  request.standard[0] = pelmo::session::child_stream::null_device();
  request.standard[1] = pelmo::session::child_stream::to(out_pipe[1]);
  // The wallet may outlive its link to us, its standard output then a pipe
  // nobody reads: a write must fail rather than end it.
  request.keep_sigpipe_ignored = true;
  std::error_code ec;
  const pid_t pid = pelmo::session::spawn_program(request, ec);
  ::close(out_pipe[1]);
  if (pid < 0) {
    ::close(out_pipe[0]);
    return ec;
  }
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    ec = last_error();
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(out_pipe[0]);
    return ec;
  }
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  ::fcntl(out_pipe[0], F_SETFL, ::fcntl(out_pipe[0], F_GETFL) | O_NONBLOCK);
  out.pid = pid;
  out.pidfd = pidfd;
  out.stdout_fd = out_pipe[0];
  return {};
}

std::error_code reap_process(pid_t pid, std::uint32_t& exit_code) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return last_error();
  if (WIFEXITED(status))
    exit_code = static_cast<std::uint32_t>(WEXITSTATUS(status));
  else if (WIFSIGNALED(status))
    exit_code = 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  return {};
}

bool connection_belongs_to(pid_t pid, std::uint16_t remote_port, std::uint16_t local_port) {
  // The wallet's end: its own port is our remote port.
  const pelmo::session::tcp_socket_record row = loopback_socket(remote_port, local_port);
  // A socket no process holds yet (still in a listener's queue) has inode 0.
  if (row.what != pelmo::session::tcp_socket_record::kind::found || row.inode == 0) return false;
  // The kernel does not say which process holds a socket: the child's
  // descriptors do.
  const std::string wanted = "socket:[" + std::to_string(row.inode) + "]";
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(fd_dir.c_str());
  if (!dir) return false;
  bool found = false;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    char target[64];
    const std::string link = fd_dir + "/" + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (wanted == target) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

bool connection_peer_is_same_user(std::uint16_t remote_port, std::uint16_t local_port) {
  const pelmo::session::tcp_socket_record row = loopback_socket(remote_port, local_port);
  // A connection still waiting in the wallet's queue carries its listener's owner.
  return row.what == pelmo::session::tcp_socket_record::kind::found &&
         row.uid == pelmo::session::own_account();
}

}  // namespace pelmo::wallet
