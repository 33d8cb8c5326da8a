#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/app_main.hpp"
#include "platform/main_loop.hpp"

// The process-wide signal set-up of the program's start: the stop signals (the
// main loop's list) are held from load on and taken by the loop; SIGPIPE is
// ignored, so that a write to a closed socket or pipe fails instead of ending the
// program. The fatal signals get their handlers from the crash reporter
// (app/crash_reporting). Programs we start get every disposition and mask back at
// its default (session/program_spawn).

namespace {

// 0, or the errno of holding the stop signals at load.
int load_hold_error = 0;

// The stop signals as the kernel lays out a mask: bit n-1 for signal n.
constexpr unsigned long kernel_signal_mask() {
  unsigned long mask = 0;
  for (const int signal : pelmo::platform::main_loop::stop_signals) mask |= 1UL << (signal - 1);
  return mask;
}

// The earliest moment the program's own code runs: before the initialisers of
// every library (and of the sanitizer builds' instrumented code, which take
// seconds on a loaded machine). From here on a stop signal waits for the loop
// instead of ending the process. Nothing of the C library is set up yet: the
// raw system call alone, on a mask of the kernel's layout made when compiling.
__attribute__((no_sanitize_address, no_sanitize_thread, no_sanitize_undefined)) void
block_stop_signals_at_load(int, char**, char**) {
  static constexpr unsigned long stop_signals = kernel_signal_mask();
  if (::syscall(SYS_rt_sigprocmask, SIG_BLOCK, &stop_signals, nullptr, sizeof stop_signals) != 0)
    load_hold_error = errno != 0 ? errno : EINVAL;
}

__attribute__((section(".preinit_array"),
               used)) void (*block_stop_signals_entry)(int, char**,
                                                       char**) = block_stop_signals_at_load;

// 0 or the errno of the step that failed, told on standard error.
int set_up_signals() {
  if (load_hold_error != 0) {
    std::fprintf(stderr, "pelmo: cannot hold the stop signals: %s\n",
                 std::strerror(load_hold_error));
    return load_hold_error;
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (::sigaction(SIGPIPE, &ignore, nullptr) != 0) {
    const int error = errno;
    std::fprintf(stderr, "pelmo: cannot ignore SIGPIPE: %s\n", std::strerror(error));
    return error;
  }
  // Before any thread exists, so that every thread inherits the blocked stop
  // signals (already blocked at load; this also starts the run's stop record).
  pelmo::platform::main_loop::hold_stop_signals();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (const int error = set_up_signals()) return error;
  return pelmo::app::app_main(std::vector<std::string>(argv + 1, argv + argc));
}
