#include "update/install_prompt.hpp"

#include <sys/wait.h>

#include <cstdlib>
#include <thread>

#include "platform/detached_process.hpp"

namespace {
bool desktop_session() {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (display && *display) || (wayland && *wayland);
}
}  // namespace

install_prompt make_install_prompt(libtorrent::save_settings_interface* settings) {
  return [settings](const std::string& text, const std::string& caption,
                    std::function<void(install_answer)> answer) {
    const std::string configured = settings ? settings->get_str("update_install_answer", "") : "";
    std::thread([text, caption, configured, answer = std::move(answer)] {
      install_answer result = configured == "yes" ? install_answer::yes : install_answer::no;
      if (desktop_session()) {
        std::error_code ec;
        const pid_t pid = spawn_detached(
            {"zenity", "--question", "--title=" + caption, "--text=" + text}, true, ec);
        int status = 0;
        if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
            WEXITSTATUS(status) <= 1)
          result = WEXITSTATUS(status) == 0 ? install_answer::yes : install_answer::no;
      }
      answer(result);
    }).detach();
  };
}
