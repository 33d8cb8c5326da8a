#pragma once
// The program's notifications as balloons of its tray icon. A balloon shows at
// once while the user is active (input within the last 30 s); otherwise it waits
// in a queue, and a 5-second display timer shows the queued balloons once the
// user is back. Every notification is also written to the log, shown or not.
//
// Linux has no notification area of that kind: the icon calls go to a
// tray_shell back-end. The default one logs and records every call and hands
// each balloon to desktop_balloons when it has them (a "notify-send" run in the
// background whose click or close comes back to the main loop as the balloon's
// tray message); tests read its record. The user's idle time comes from an
// injected source that never waits; without one the user counts as active.
//
// Threads: notify() and set_tooltip() on any thread; the display timer's tick on
// the main thread. One plain mutex guards every field and is held during every
// tray and timer call; no public operation calls another while holding it.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "platform/desktop_balloons.hpp"
#include "platform/system_notifier.hpp"

namespace pelmo::app {

// The icon's data as the shell keeps it (the fields of NOTIFYICONDATAW we use).
struct tray_icon_data {
  std::uint32_t flags = 0;
  std::uint32_t callback_message = 0;
  std::uint32_t icon_id = 42;
  std::uint32_t version = 0;
  std::u16string tip;         // at most 127 characters
  std::u16string info_title;  // at most 63
  std::u16string info;        // at most 255
  std::uint32_t info_flags = 0;
  std::uint32_t timeout_ms = 0;
};

namespace tray_op {
enum : int { add = 0, modify = 1, remove = 2, set_version = 4 };
}
namespace tray_flags {
enum : std::uint32_t { message = 0x01, icon = 0x02, tip = 0x04, info = 0x10, show_tip = 0x80 };
}

// The notification area.
class tray_shell {
 public:
  virtual ~tray_shell() = default;
  // One Shell_NotifyIcon call; false with last_error() set on failure.
  virtual bool call(int operation, const tray_icon_data& data) = 0;
  virtual int last_error() = 0;
  // The one-item context menu at a screen point; the choice comes back as a
  // window message. False when the menu could not be shown.
  virtual bool track_menu(int x, int y, const std::u16string& item, std::uint16_t command) = 0;
  // False when no balloon can be shown at all (no desktop session); the back-end
  // says so in the log itself.
  virtual bool balloons_available() { return true; }
};

// Logs every call and records the last `kept_calls` of them; shows balloons with
// `balloons` when given (a balloon they do not take is a failed call). Tests make
// calls fail with fail_next().
class recording_tray_shell : public tray_shell {
 public:
  struct call_record {
    int operation;
    tray_icon_data data;
  };
  // A program that runs for months makes a call per notification.
  static constexpr std::size_t kept_calls = 256;

  explicit recording_tray_shell(
      std::shared_ptr<spdlog::logger> log,
      std::shared_ptr<pelmo::platform::desktop_balloons> balloons = nullptr);
  bool call(int operation, const tray_icon_data& data) override;
  int last_error() override;
  bool track_menu(int x, int y, const std::u16string& item, std::uint16_t command) override;
  bool balloons_available() override;

  std::vector<call_record> calls() const;
  std::vector<std::u16string> menus() const;
  void fail_next(int count);

 private:
  std::shared_ptr<spdlog::logger> m_log;
  std::shared_ptr<pelmo::platform::desktop_balloons> m_balloons;
  mutable std::mutex m_mutex;
  std::deque<call_record> m_calls;
  std::vector<std::u16string> m_menus;
  int m_fail = 0;
  int m_error = 0;
};

// The display timer on the main window.
class tray_timer {
 public:
  virtual ~tray_timer() = default;
  virtual bool start(std::chrono::milliseconds interval, std::function<void()> tick) = 0;
  virtual bool stop() = 0;
};

}  // namespace pelmo::app

// The display timer as a main-loop timer whose id is this object's address; the
// window procedure hands it every WM_TIMER that is not its own (on_timer).
namespace pelmo::platform {
class main_loop;
}  // namespace pelmo::platform

namespace pelmo::app {

class main_loop_tray_timer : public tray_timer {
 public:
  explicit main_loop_tray_timer(pelmo::platform::main_loop& loop) : m_loop(loop) {}
  bool start(std::chrono::milliseconds interval, std::function<void()> tick) override;
  bool stop() override;
  // Runs the tick when `id` is this timer's; main thread.
  bool on_timer(std::uintptr_t id);

 private:
  std::uintptr_t id() const { return reinterpret_cast<std::uintptr_t>(this); }
  pelmo::platform::main_loop& m_loop;
  std::mutex m_mutex;
  std::function<void()> m_tick;
};

// How long the user has been idle; nullopt when it cannot be told. Must not
// wait: it is asked under the notifier's mutex.
using idle_source = std::function<std::optional<std::chrono::milliseconds>()>;

class system_tray_notifier : public pelmo::platform::system_notifier {
 public:
  static constexpr std::size_t max_queued = 64;
  static constexpr std::uint32_t tray_message = 0x8000 + 3;  // WM_APP+3

  system_tray_notifier(std::shared_ptr<tray_shell> shell, std::shared_ptr<tray_timer> timer,
                       idle_source idle, std::shared_ptr<spdlog::logger> log,
                       std::u16string tooltip);
  ~system_tray_notifier() override;

  bool show_icon();
  bool remove_icon();
  pelmo::platform::notify_result notify(int level, const std::string& title,
                                        const std::string& text, int kind,
                                        std::uint32_t identifier) override;
  // 0 updated, 2 updated but cut, 1 not updated.
  int set_tooltip(const std::string& text) override;

  // The display timer's work (main thread).
  void on_display_timer();
  std::size_t queued() const;

 private:
  struct notification {
    int level;
    std::u16string title;
    std::u16string message;
    int kind;
    std::u16string code_prefix;
    std::uint32_t identifier;
  };
  notification make_notification(int level, const std::string& title, const std::string& text,
                                 int kind, std::uint32_t identifier);
  void truncate_field(std::u16string& text, std::size_t n, const char* field);
  bool add_icon(std::uint32_t callback_message);
  bool delete_icon();
  bool show_balloon(const notification& n);
  bool is_user_active();
  void start_display_timer();
  void stop_display_timer();

  std::shared_ptr<tray_shell> m_shell;
  std::shared_ptr<tray_timer> m_timer;
  idle_source m_idle;
  std::uint32_t m_callback_message = tray_message;
  std::shared_ptr<spdlog::logger> m_log;
  bool m_shown = false;
  bool m_icon_present = false;
  tray_icon_data m_data;
  mutable std::mutex m_mutex;
  std::u16string m_tooltip;
  bool m_timer_running = false;
  bool m_user_active = true;
  bool m_idle_unknown_logged = false;
  std::deque<notification> m_queue;
};

}  // namespace pelmo::app
