/*
 * Gives tests files and sockets the kernel attributes to another user. Commands are spawned
 * through setpriv under uid and gid 65534. Sockets are opened on a helper thread whose file-system
 * uid has been switched.
 */
#include "tests/support/other_user.hpp"

#include <spawn.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

extern char** environ;

namespace loopback {

bool run_as_nobody(const std::vector<std::string>& args, bool in_our_group) {
  std::vector<std::string> all = {
      "setpriv", "--reuid=65534", "--regid=65534",
      in_our_group ? "--groups=" + std::to_string(::getegid()) : std::string("--clear-groups")};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // setpriv is looked up on PATH. If it cannot be spawned, false is returned without waiting.
  if (::posix_spawnp(&pid, "setpriv", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  // Only an interrupted wait is retried. Any other waitpid failure counts as the command failing.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int socket_owned_by(uid_t owner, int family) {
  int fd = -1;
  // The file-system uid is the thread's own: the test's thread keeps its own.
  std::thread([&] {
    ::setfsuid(owner);
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }).join();
  return fd;
}

}  // namespace loopback
