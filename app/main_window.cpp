#include "app/main_window.hpp"

#include "platform/detached_process.hpp"

#include <signal.h>
#include <spawn.h>

#include <cstring>
#include <filesystem>

#include "session/system_info.hpp"
#include "session/utf_text.hpp"
#include "telemetry/analytics_reporter.hpp"
#include "telemetry/reporter_slot.hpp"

extern char** environ;

namespace pelmo::app {

namespace msg = main_window_msg;

std::string basic_window_shell::executable_path(std::error_code& ec) {
  return current_executable_path(ec);
}

bool basic_window_shell::launch_pending_update() {
  if (m_log) m_log->info("no installer launcher in this build; nothing launched");
  return false;
}

std::string basic_window_shell::analytics_action_prefix() {
  return "v3." + pelmo::session::app_version();
}

void basic_window_shell::report_event(const std::string& name, const nlohmann::json& body) {
  if (const auto reporter = pelmo::telemetry::current_analytics_reporter())
    reporter->report_event(name, body, 4104);
}

main_window::main_window(pelmo::platform::main_loop& loop, window_shell& shell)
    : m_loop(loop), m_shell(shell) {}

main_window::~main_window() {
  if (m_installer_check.joinable()) m_installer_check.join();
}

std::shared_ptr<spdlog::logger> main_window::app_logger() {
  return m_session ? m_session->logger("kavri") : nullptr;
}

std::intptr_t main_window::proc(std::uint32_t message, std::uintptr_t wparam,
                                std::intptr_t lparam) {
  PELMO_ASSERT_THREAD(m_main_thread);
  if (m_destroyed) return 0;
  if (message >= msg::tray_first && message <= msg::tray_last) {
    if (m_session) m_session->handle_tray_message(message, wparam, lparam);
    return 0;
  }
  switch (message) {
    case pelmo::platform::win_msg::WM_DESTROY:
      m_loop.quit(0);
      return 0;
    case pelmo::platform::win_msg::WM_CLOSE:
      close();
      return 0;
    case msg::wm_command:
      if ((wparam & 0xFFFF) == msg::exit_command) close();
      return 0;
    case pelmo::platform::win_msg::WM_COPYDATA:
      if (lparam != 0) receive_handover(*reinterpret_cast<const copydata_payload*>(lparam));
      return 0;
    case pelmo::platform::win_msg::WM_TIMER:
      if (wparam == msg::daily_timer_id) {
        if (m_session) m_session->daily_work();
      } else {
        m_shell.timer(wparam);
      }
      return 0;
    case msg::pump_alerts:
      // In embedded mode the session's own pump thread does this.
      if (!m_embedded_mode && m_session) m_session->pump_alerts();
      return 0;
    case msg::restart:
      restart();
      return 0;
    case msg::launch_update:
      if (wparam == msg::launch_checked)
        launch_checked(lparam != 0);
      else
        launch_update();
      return 0;
    case msg::navigate:
      m_shell.navigate(lparam);
      return 0;
    // No window is ever on screen here and no view can be embedded (see
    // embedded_browser), so the embedded mode's window rows never arrive: moving
    // and sizing (remembering the window's placement, resizing the view) and the
    // close box that only hides the window.
    default:
      return 0;
  }
}

void main_window::receive_handover(const copydata_payload& payload) {
  if (payload.code == handover_add_torrent) {
    // The text ends at its first zero; text that is not UTF-8 is skipped.
    const std::string text(payload.text.c_str());
    if (!text.empty() && m_session && pelmo::session::is_valid_utf8(text)) {
      m_session->add_torrent_from_command_line(text);
    }
    return;
  }
  if (m_session) m_session->show_webui(false, false, true);
}

void main_window::close() {
  PELMO_ASSERT_THREAD(m_main_thread);
  if (m_destroyed) return;
  if (m_embedded_mode) m_shell.close_embedded_view();
  const auto log = app_logger();
  if (log) log->debug("Destroying main window");
  m_shell.detach_tray();
  m_loop.kill_timer(msg::daily_timer_id);
  if (log) log->info("Killed daily timer");
  // Destroying the window delivers WM_DESTROY, which posts the quit message.
  proc(pelmo::platform::win_msg::WM_DESTROY, 0, 0);
  m_destroyed = true;
  m_shell.window_destroyed();
  m_loop.quit(0);
}

void main_window::restart() {
  std::error_code ec;
  std::string executable = m_shell.executable_path(ec);
  if (ec || executable.empty()) {
    if (const auto log = app_logger()) log->error("Failed to get module file name: {}", ec.value());
    return;
  }
  close();
  // The new process starts after this one has shut down and let go of the
  // single-instance lock (see restart_executable()).
  m_restart_executable = std::move(executable);
}

// The installer's hash and signature are checked apart: the main loop goes on
// meanwhile, and the answer comes back as a message.
void main_window::launch_update() {
  if (m_installer_check.joinable()) {
    if (const auto log = app_logger()) log->debug("an installer check is already running");
    return;
  }
  m_installer_check = std::thread([this] {
    const bool launched = m_shell.launch_pending_update();
    m_loop.post(msg::launch_update, msg::launch_checked, launched ? 1 : 0);
  });
}

void main_window::launch_checked(bool launched) {
  if (m_installer_check.joinable()) m_installer_check.join();
  nlohmann::json body = nlohmann::json::object();
  const std::string prefix = m_shell.analytics_action_prefix();
  if (launched) {
    body["action"] = prefix + ".cau.launch.success";
    close();
  } else {
    body["action"] = prefix + ".cau.launch.fail";
  }
  m_shell.report_event("cau", body);
}

std::string current_executable_path(std::error_code& ec) {
  ec.clear();
  const auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : path.string();
}

pid_t start_program(const std::string& executable, std::error_code& ec) {
  return pelmo::platform::spawn_detached({executable}, false, ec);
}

}  // namespace pelmo::app
