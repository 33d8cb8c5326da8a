#include "session/program_spawn.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace pelmo::session {

namespace {

// The parent as the program runs: SIGPIPE ignored for the process and the stop
// signals blocked in this thread; put back as they were afterwards.
class program_signals {
 public:
  program_signals() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &m_sigpipe);
    sigset_t stop;
    sigemptyset(&stop);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop, sig);
    ::pthread_sigmask(SIG_BLOCK, &stop, &m_mask);
  }
  ~program_signals() {
    ::pthread_sigmask(SIG_SETMASK, &m_mask, nullptr);
    ::sigaction(SIGPIPE, &m_sigpipe, nullptr);
  }
  program_signals(const program_signals&) = delete;
  program_signals& operator=(const program_signals&) = delete;

 private:
  struct sigaction m_sigpipe {};
  sigset_t m_mask{};
};

// Runs the request with its standard output on a pipe; the output, and the exit
// code in `code`.
std::string output_of(spawn_request request, int& code) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  request.standard[1] = child_stream::to(fds[1]);
  std::error_code ec;
  const pid_t pid = spawn_program(request, ec);
  ::close(fds[1]);
  EXPECT_GT(pid, 0) << ec.message();
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  if (pid > 0) {
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  }
  code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// A signal set of /proc/<pid>/status ("SigBlk", "SigIgn") as its bits.
unsigned long long status_bits(const std::string& status, const std::string& key) {
  std::istringstream in(status);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0)
      return std::strtoull(line.c_str() + key.size() + 1, nullptr, 16);
  }
  ADD_FAILURE() << "no " << key << " in " << status;
  return ~0ull;
}

constexpr unsigned long long bit(int sig) { return 1ull << (sig - 1); }
// Signals 1 to 31: the C library keeps the next two for itself (ignored in every
// child it spawns).
constexpr unsigned long long standard_signals = bit(32) - 1;

// The child starts clean whatever the parent ignores or blocks: every signal
// at its default disposition (SIGPIPE stays ignored only when asked), nothing
// blocked, none of our descriptors beyond the standard three; its argv as given.
TEST(spawn_program, the_child_starts_with_default_signals_and_no_other_descriptor) {
  const program_signals as_the_program;
  // A descriptor of ours that would be inherited: not close-on-exec, above 3.
  const int leaked = ::fcntl(STDERR_FILENO, F_DUPFD, 10);
  ASSERT_GE(leaked, 10);

  struct row {
    bool keep_sigpipe_ignored;
    unsigned long long ignored;
  };
  for (const row& r : {row{false, 0}, row{true, bit(SIGPIPE)}}) {
    SCOPED_TRACE(r.keep_sigpipe_ignored);
    spawn_request request;
    request.argv = {"cat", "/proc/self/status"};
    request.search_path = true;
    request.keep_sigpipe_ignored = r.keep_sigpipe_ignored;
    int code = -1;
    const std::string status = output_of(request, code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(status_bits(status, "SigBlk"), 0u);
    EXPECT_EQ(status_bits(status, "SigIgn") & standard_signals, r.ignored);
  }

  // ls opens the folder it lists as the lowest free descriptor: 3.
  spawn_request listing;
  listing.argv = {"/bin/ls", "/proc/self/fd"};
  int code = -1;
  std::istringstream fds(output_of(listing, code));
  EXPECT_EQ(code, 0);
  std::set<std::string> seen;
  for (std::string fd; fds >> fd;) seen.insert(fd);
  EXPECT_EQ(seen, (std::set<std::string>{"0", "1", "2", "3"}));

  spawn_request words;
  words.argv = {"printf", "%s|", "a b", "; $(x) `y` *"};
  words.search_path = true;
  EXPECT_EQ(output_of(words, code), "a b|; $(x) `y` *|");
  ::close(leaked);
}

TEST(spawn_program, a_program_that_cannot_run_is_an_error) {
  std::error_code ec;
  spawn_request missing;
  missing.argv = {"pelmo-no-such-program-here"};
  missing.search_path = true;
  EXPECT_EQ(spawn_program(missing, ec), -1);
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  EXPECT_EQ(spawn_program(spawn_request{}, ec), -1);
  EXPECT_EQ(ec, std::errc::invalid_argument);
}

}  // namespace

}  // namespace pelmo::session
