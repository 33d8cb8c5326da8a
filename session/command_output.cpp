/*
 * Runs a program and collects its standard output, bounded in size and time. run_command_output()
 * starts the program in its own process group with its output on a pipe. It reads until the
 * program closes its output, the output passes 64 KiB, the deadline passes or the cancel
 * descriptor becomes readable, then waits for the exit until that same deadline. A late or
 * oversized run has its whole group killed and reaped, and output is kept only when the program
 * exits with status 0.
 */
#include "session/command_output.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "session/program_spawn.hpp"

namespace pelmo::session {

namespace {

using clock_type = std::chrono::steady_clock;

constexpr std::size_t max_command_output = 64 * 1024;

void reap(pid_t pid) {
  // The wait is retried only when interrupted, so it ends once the child is gone.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Starts argv[0] (looked up in PATH) with its standard output on a pipe whose
// reading end goes to `read_fd`; -1 when it cannot start. Its own process group,
// so that a time-out kills the helpers it starts too.
pid_t spawn_with_output_pipe(const std::vector<std::string>& argv, int& read_fd) {
  int pipe_fds[2];
  // O_CLOEXEC keeps both ends from being inherited across exec by default.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  spawn_request request;
  request.argv = argv;
  request.search_path = true;
  request.group = spawn_request::grouping::own_group;
  request.standard[0] = child_stream::null_device();
  request.standard[1] = child_stream::to(pipe_fds[1]);
  request.standard[2] = child_stream::null_device();
  std::error_code ec;
  const pid_t pid = spawn_program(request, ec);
  ::close(pipe_fds[1]);
  if (pid < 0) {
    ::close(pipe_fds[0]);
    return -1;
  }
  read_fd = pipe_fds[0];
  return pid;
}

enum class read_end {
  closed,    // the program closed its output
  too_long,  // more than the output limit
  late,      // the deadline passed or the cancel descriptor became readable
};

read_end read_output(int fd, int cancel_fd, clock_type::time_point give_up, std::string& output) {
  char buffer[4096];
  for (;;) {
    // The time left is recomputed on each pass, so all reads share one deadline instead of each
    // getting a full one.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - clock_type::now());
    if (left.count() <= 0) return read_end::late;
    pollfd readable[2] = {{fd, POLLIN, 0}, {cancel_fd, POLLIN, 0}};
    // With a negative cancel_fd, only the first entry is polled.
    int ready = ::poll(readable, cancel_fd >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A poll timeout, or any poll error other than EINTR, also counts as late.
    if (ready <= 0 || (cancel_fd >= 0 && readable[1].revents != 0)) return read_end::late;
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // A read error is treated like end of output.
    if (got <= 0) return read_end::closed;
    output.append(buffer, static_cast<std::size_t>(got));
    // The check comes after the append, so output may hold up to 4095 bytes past the limit when
    // the run is ended. The caller clears it then anyway.
    if (output.size() > max_command_output) return read_end::too_long;
  }
}

enum class exit_wait { exited, reaped_elsewhere, late };

exit_wait wait_for_exit(pid_t pid, clock_type::time_point give_up, int& status) {
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return exit_wait::exited;
    // Any waitpid failure other than EINTR means the child can no longer be reaped here. A return
    // of 0 means it is still running, and it is polled again after 5 ms.
    if (done < 0 && errno != EINTR) return exit_wait::reaped_elsewhere;
    if (clock_type::now() >= give_up) return exit_wait::late;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

bool run_command_output(const std::vector<std::string>& argv, std::string& output,
                        std::chrono::milliseconds deadline, int cancel_fd, bool* timed_out) {
  output.clear();
  if (timed_out) *timed_out = false;
  if (argv.empty() || argv[0].empty()) return false;
  int fd = -1;
  const pid_t pid = spawn_with_output_pipe(argv, fd);
  if (pid < 0) return false;

  const clock_type::time_point give_up = clock_type::now() + deadline;
  const read_end read = read_output(fd, cancel_fd, give_up, output);
  ::close(fd);
  int status = 0;
  const exit_wait waited =
      read == read_end::closed ? wait_for_exit(pid, give_up, status) : exit_wait::late;
  if (waited == exit_wait::reaped_elsewhere) return false;
  if (waited == exit_wait::late) {
    ::kill(-pid, SIGKILL);
    reap(pid);
    output.clear();
    // Output past the limit is not reported as a time-out, while a cancelled run is.
    if (timed_out) *timed_out = read != read_end::too_long;
    return false;
  }
  // A death by signal or a nonzero exit status discards the output.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    output.clear();
    return false;
  }
  return true;
}

}  // namespace pelmo::session
