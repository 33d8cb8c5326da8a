#pragma once
// The main window: no window on screen here, but the target of every message the
// program sends itself (alert pump, restart, installer launch, tray callbacks,
// navigation requests, the single-instance hand-over and the daily timer). Its
// window procedure is a plain function over the main thread's message loop.
//
// Threads: owned by the main thread; proc() and close() run there only (inside
// main_loop::run, or called directly by tests; checked). Other threads reach it by posting
// to the loop. Once closed the window is gone: later messages are dropped, as
// messages to a destroyed window are.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include <spdlog/logger.h>
#include <nlohmann/json.hpp>

#include "app/single_instance.hpp"
#include "platform/main_loop.hpp"
#include "session/thread_checker.hpp"

namespace pelmo::app {

namespace main_window_msg {
constexpr std::uint32_t wm_command = 0x0111;
constexpr std::uint32_t pump_alerts = pelmo::platform::win_msg::WM_APP + 1;
constexpr std::uint32_t restart = pelmo::platform::win_msg::WM_APP + 2;
constexpr std::uint32_t tray_first = pelmo::platform::win_msg::WM_APP + 3;
constexpr std::uint32_t tray_last = pelmo::platform::win_msg::WM_APP + 1003;
constexpr std::uint32_t launch_update = pelmo::platform::win_msg::WM_APP + 1004;
// launch_update's wparam when the installer check it started has ended; lparam
// is 1 when the installer was started.
constexpr std::uintptr_t launch_checked = 1;
constexpr std::uint32_t navigate = pelmo::platform::win_msg::WM_APP + 1005;
constexpr std::uintptr_t daily_timer_id = 1234;
constexpr std::uint16_t exit_command = 105;  // the tray menu's exit item
}  // namespace main_window_msg

// What the window procedure asks of the session host; the program implements it
// over web_session. Called on the main thread only, and only while attached.
class window_session {
 public:
  virtual ~window_session() = default;
  virtual std::shared_ptr<spdlog::logger> logger(const std::string& name) = 0;
  virtual void pump_alerts() = 0;
  virtual void add_torrent_from_command_line(const std::string& torrent) = 0;
  virtual void show_webui(bool automatic, bool first_run, bool restore) = 0;
  // The daily work: inactivity reminders and a new update check.
  virtual void daily_work() = 0;
  virtual void handle_tray_message(std::uint32_t msg, std::uintptr_t wparam,
                                   std::intptr_t lparam) = 0;
};

// Process-level work of the window that does not need the session. Called on the
// main thread only.
class window_shell {
 public:
  virtual ~window_shell() = default;
  // This program's executable, for the restart.
  virtual std::string executable_path(std::error_code& ec) = 0;
  // Starts a waiting installer; true when one was launched. Runs on a thread of
  // the window's own: its hash and signature checks read the whole file.
  virtual bool launch_pending_update() = 0;
  virtual std::string analytics_action_prefix() = 0;
  // Sends a usage event when a reporter exists.
  virtual void report_event(const std::string& name, const nlohmann::json& body) = 0;
  // Takes ownership of the navigation request in `request`.
  virtual void navigate(std::intptr_t request) = 0;
  // Closing steps of the parts that hang on the window: the embedded view (only
  // in embedded mode), the tray icon, and the single-instance listener once the
  // window is gone.
  virtual void close_embedded_view() = 0;
  virtual void detach_tray() = 0;
  virtual void window_destroyed() = 0;
  // A WM_TIMER that is not the daily timer (the tray's display timer).
  virtual void timer(std::uintptr_t) {}
};

// The least shell: no installer launcher, no tray, no embedded view; events go
// to the process-wide reporter.
class basic_window_shell : public window_shell {
 public:
  explicit basic_window_shell(std::shared_ptr<spdlog::logger> log) : m_log(std::move(log)) {}
  std::string executable_path(std::error_code& ec) override;
  bool launch_pending_update() override;
  std::string analytics_action_prefix() override;
  void report_event(const std::string& name, const nlohmann::json& body) override;
  void navigate(std::intptr_t) override {}
  void close_embedded_view() override {}
  void detach_tray() override {}
  void window_destroyed() override {}

 private:
  std::shared_ptr<spdlog::logger> m_log;
};

class main_window {
 public:
  main_window(pelmo::platform::main_loop& loop, window_shell& shell);
  // Waits for an installer check still running.
  ~main_window();
  main_window(const main_window&) = delete;
  main_window& operator=(const main_window&) = delete;

  // Null until the session exists; messages that need it are ignored meanwhile.
  void set_session(window_session* session) { m_session = session; }
  void set_embedded_mode(bool on) { m_embedded_mode = on; }
  bool embedded_mode() const { return m_embedded_mode; }

  // The window procedure. For WM_COPYDATA, lparam points to a copydata_payload
  // that the caller keeps alive for the call.
  std::intptr_t proc(std::uint32_t msg, std::uintptr_t wparam, std::intptr_t lparam);
  // Closes the window and ends the message loop with 0.
  void close();
  bool destroyed() const { return m_destroyed; }
  // Set when a restart was asked for: the executable to start once this process
  // has shut down and released the single-instance lock. Empty otherwise.
  const std::string& restart_executable() const { return m_restart_executable; }

 private:
  void receive_handover(const copydata_payload& payload);
  void restart();
  void launch_update();
  void launch_checked(bool launched);
  std::shared_ptr<spdlog::logger> app_logger();

  pelmo::platform::main_loop& m_loop;
  window_shell& m_shell;
  window_session* m_session = nullptr;
  bool m_embedded_mode = true;
  bool m_destroyed = false;
  std::string m_restart_executable;
  std::thread m_installer_check;                 // started and joined on the main thread
  pelmo::session::thread_checker m_main_thread;  // binds on the first message
};

// The running program's path (/proc/self/exe).
std::string current_executable_path(std::error_code& ec);
// Starts `executable` with no arguments in a session of its own, with this
// environment and working folder and no descriptor beyond 0-2. Returns its pid,
// or -1 with `ec` set.
pid_t start_program(const std::string& executable, std::error_code& ec);

}  // namespace pelmo::app
