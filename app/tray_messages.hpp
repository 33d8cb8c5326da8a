#pragma once
// What the tray icon's messages do: a click opens the web UI, the context menu
// offers "E&xit", and a balloon click acts on the notification's kind before
// the notification is forgotten.
//
// Threads: the main thread only, inside the window procedure (checked);
// balloon_event() on any thread (the balloons' own post with it).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "platform/desktop_balloons.hpp"

namespace pelmo::platform {
class linux_platform;
}  // namespace pelmo::platform

namespace pelmo::app {

class tray_shell;

// The survey page the 28-day reminder's balloon opens.
extern const char* const inactivity_survey_url;

// What the handler asks of the shell.
class tray_message_target {
 public:
  virtual ~tray_message_target() = default;
  virtual std::shared_ptr<spdlog::logger> logger(const std::string& name) = 0;
  // show_webui with automatic false, first run false, restore true.
  virtual void show_webui() = 0;
  // Opens a page; `failed` runs when no browser could be started (which is then
  // reported), possibly later and on another thread.
  virtual void open_url_in_default_browser(const std::string& url, const std::string& label,
                                           std::function<void()> failed) = 0;
  virtual void cursor_position(int& x, int& y) = 0;
};

// The message parameter a balloon's outcome arrives with (icon 42): a click, or
// a time-out for a balloon that closed or could not be shown, which frees its
// record.
std::intptr_t balloon_event(pelmo::platform::balloon_outcome outcome);

void handle_tray_message(tray_message_target& target, pelmo::platform::linux_platform& platform,
                         tray_shell& shell, std::uint32_t message, std::uintptr_t wparam,
                         std::intptr_t lparam);
void show_tray_context_menu(tray_message_target& target, tray_shell& shell, int x, int y);

}  // namespace pelmo::app
