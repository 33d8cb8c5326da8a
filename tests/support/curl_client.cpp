/*
 * Runs curl in child processes through posix_spawnp and collects what it prints. start_curl builds
 * the command line and wires its standard output, exit_status reaps the child, and curl_status
 * joins the two through a pipe to read the status code curl writes.
 */
#include "tests/support/curl_client.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

extern char** environ;

pid_t start_curl(bool as_nobody, const std::vector<std::string>& options,
                 const std::vector<std::string>& urls, int out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output is redirected; -1 leaves it as it is.
  if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
  std::vector<std::string> args;
  if (as_nobody) args = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  args.insert(args.end(), {"curl", "-s", "-o", "/dev/null"});
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), urls.begin(), urls.end());
  std::vector<char*> argv;
  // These pointers point into `args`, which outlives the spawn call below.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

int exit_status(pid_t pid) {
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string curl_status(bool as_nobody, const std::string& url,
                        const std::vector<std::string>& options) {
  int out[2];
  // O_CLOEXEC keeps both pipe ends out of curl, except the copy that dup2 makes on its standard
  // output.
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  std::vector<std::string> with_format = {"-w", "%{http_code}"};
  with_format.insert(with_format.end(), options.begin(), options.end());
  const pid_t pid = start_curl(as_nobody, with_format, {url}, out[1]);
  ::close(out[1]);
  std::string text;
  char buffer[64];
  for (ssize_t n; pid >= 0 && (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // A non-zero exit, a signal or a failed spawn all give an empty string, even when some status
  // text was read.
  if (exit_status(pid) != 0) return {};
  return text;
}
