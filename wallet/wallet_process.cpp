#include "wallet/wallet_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "session/socket_owner.hpp"

extern char** environ;

namespace pelmo::wallet {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

struct file_actions {
  posix_spawn_file_actions_t fa;
  file_actions() { posix_spawn_file_actions_init(&fa); }
  ~file_actions() { posix_spawn_file_actions_destroy(&fa); }
};

// Our threads keep the stop signals blocked; the wallet starts with none blocked.
struct spawn_attributes {
  posix_spawnattr_t attr;
  spawn_attributes() {
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  }
  ~spawn_attributes() { posix_spawnattr_destroy(&attr); }
};

// The kernel's record of the loopback connection whose own end is port `own` and
// whose far end is port `far`.
pelmo::session::tcp_socket_record loopback_socket(std::uint16_t own, std::uint16_t far) {
  return pelmo::session::find_tcp_socket("127.0.0.1", own, "127.0.0.1", far);
}

}  // namespace

std::error_code check_executable(const std::string& path) {
  if (path.empty() || path[0] != '/') return std::make_error_code(std::errc::invalid_argument);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode)) return std::make_error_code(std::errc::permission_denied);
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    return std::make_error_code(std::errc::permission_denied);
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return std::make_error_code(std::errc::permission_denied);
  if (::access(path.c_str(), X_OK) != 0) return last_error();
  return {};
}

std::error_code spawn_process(const std::string& path, const std::vector<std::string>& args,
                              const std::string& folder, spawned_process& out) {
  // The wallet may outlive its link to us, its standard output then a pipe
  // nobody reads: it starts with SIGPIPE ignored (kept through exec), so that a
  // write fails rather than ending it. The program's sockets want it ignored too.
  static const bool sigpipe_ignored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)sigpipe_ignored;
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return last_error();
  file_actions actions;
  posix_spawn_file_actions_addopen(&actions.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions.fa, out_pipe[1], 1);
  // Nothing of ours beyond the standard three reaches the wallet.
  posix_spawn_file_actions_addclosefrom_np(&actions.fa, 3);
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions.fa, folder.c_str());

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  spawn_attributes attributes;
  const int rc =
      ::posix_spawn(&pid, path.c_str(), &actions.fa, &attributes.attr, argv.data(), environ);
  ::close(out_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    return {rc, std::generic_category()};
  }
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    const std::error_code ec = last_error();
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
  return row.what == pelmo::session::tcp_socket_record::kind::found && row.uid == ::geteuid();
}

}  // namespace pelmo::wallet
