/*
 * Builds the install question as a callable. It reads the configured fallback answer on the
 * caller's thread and hands the rest to a job of the given runner. In a desktop session that job
 * runs zenity and polls it; when there is no desktop or zenity gives no usable answer, the
 * configured answer is reported. The answer callback runs on the job's thread, and not at all when
 * the runner stops while the question is open.
 */
#include "update/install_prompt.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "platform/detached_process.hpp"

namespace pelmo::update {

namespace {

bool desktop_session() {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // A variable that is set but empty counts as no display.
  return (display && *display) || (wayland && *wayland);
}

// The user's answer through zenity; none when it cannot ask or the runner stops
// first (the question is then closed).
std::optional<install_answer> ask_on_desktop(const std::string& text, const std::string& caption,
                                             pelmo::session::background_jobs& jobs) {
  std::error_code ec;
  const pid_t pid = pelmo::platform::spawn_detached(
      {"zenity", "--question", "--title=" + caption, "--text=" + text}, true, ec);
  if (pid <= 0) return std::nullopt;
  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) break;
    if (got < 0 && errno != EINTR) return std::nullopt;
    // stopping() waits up to 100 ms, which sets the poll interval. On a stop the dialog is
    // terminated and reaped in the background so no zombie is left.
    if (jobs.stopping(std::chrono::milliseconds(100))) {
      ::kill(pid, SIGTERM);
      pelmo::platform::reap_in_background(pid);
      return std::nullopt;
    }
  }
  // Exit 0 is yes and exit 1 is no. A signal or any other exit code gives no answer, so the
  // configured answer stands.
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) return std::nullopt;
  return WEXITSTATUS(status) == 0 ? install_answer::yes : install_answer::no;
}

}  // namespace

install_prompt make_install_prompt(pelmo::storage::save_settings_interface* settings,
                                   pelmo::session::background_jobs& jobs) {
  return [settings, &jobs](const std::string& text, const std::string& caption,
                           std::function<void(install_answer)> answer) {
    // Without settings, or for any value other than the exact string "yes", the fallback is no.
    const std::string configured = settings ? settings->get_str("update_install_answer", "") : "";
    jobs.run([text, caption, configured, answer = std::move(answer), &jobs] {
      install_answer result = configured == "yes" ? install_answer::yes : install_answer::no;
      if (desktop_session()) {
        const std::optional<install_answer> asked = ask_on_desktop(text, caption, jobs);
        // Closed by the runner's stop: nobody is left to hear the answer.
        if (!asked && jobs.stopping()) return;
        // An answer from zenity overrides the setting.
        if (asked) result = *asked;
      }
      answer(result);
    });
  };
}

}  // namespace pelmo::update
