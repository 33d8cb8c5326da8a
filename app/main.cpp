#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/app_main.hpp"
#include "platform/main_loop.hpp"

namespace {

// The earliest moment the program's own code runs: before the initialisers of
// every library (and of the sanitizer builds' instrumented code, which take
// seconds on a loaded machine). From here on a stop signal waits for the loop
// instead of ending the process. Nothing of the C library is set up yet: the
// raw system call alone, on a mask of the kernel's layout (bit n-1 for signal n).
__attribute__((no_sanitize_address, no_sanitize_thread, no_sanitize_undefined)) void
block_stop_signals_at_load(int, char**, char**) {
  static const unsigned long stop_signals =
      (1UL << (SIGINT - 1)) | (1UL << (SIGTERM - 1)) | (1UL << (SIGHUP - 1));
  ::syscall(SYS_rt_sigprocmask, SIG_BLOCK, &stop_signals, nullptr, sizeof stop_signals);
}

__attribute__((section(".preinit_array"),
               used)) void (*block_stop_signals_entry)(int, char**,
                                                       char**) = block_stop_signals_at_load;

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the blocked stop
  // signals (already blocked at load; this also starts the run's stop record).
  pelmo::platform::main_loop::hold_stop_signals();
  return pelmo::app::app_main(std::vector<std::string>(argv + 1, argv + argc));
}
