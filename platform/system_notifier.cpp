/*
 * Gives notification kinds printable names for the log, tells from the environment whether a
 * graphical session exists, and implements recording_notifier. recording_notifier guards its list
 * of calls, its last tooltip and its configured answer with one mutex, so notify, set_tooltip and
 * the accessors may run from any thread, and the accessors hand out copies taken under that lock.
 */
#include "platform/system_notifier.hpp"

#include <cstdlib>

#include "session/utf_text.hpp"

namespace pelmo::platform {

namespace {

// Indexed by kind number, so the order must match notification_kinds exactly.
const char* const kind_names[notification_kind_count] = {
    "unspecified",
    "torrent_added",
    "torrent_completed",
    "inactivity_day_7",
    "inactivity_day_28",
    "inactive_one_day_after_install",
    "new_version",
    "failure_invoke_browser_ui",
    "failure_invoke_browser_url",
    "failure_adding_torrent",
    "torrent_removed",
    "torrent_files_deleted",
    "failure_deleting_torrent_files",
    "resuming_download_for_stopped_torrent_being_played",
    "torrents_not_associated",
};

bool has_value(const char* name) {
  // A variable that is unset and one set to the empty string both count as absent.
  const char* value = std::getenv(name);
  return value && *value;
}

}  // namespace

const char* notification_kind_name(int kind) {
  // Out-of-range kinds fall back to entry 0, so 15 or -1 log as "unspecified".
  return kind >= 0 && kind < notification_kind_count ? kind_names[kind] : kind_names[0];
}

void log_notification(spdlog::logger& log, std::uint32_t identifier, int kind,
                      const std::string& title, const std::string& text) {
  log.info("notification {} ({}): {} - {}", identifier, notification_kind_name(kind),
           pelmo::session::printable_log_text(title), pelmo::session::printable_log_text(text));
}

// True when either the X11 or the Wayland display variable is set and not empty.
bool desktop_session_present() { return has_value("DISPLAY") || has_value("WAYLAND_DISPLAY"); }

recording_notifier::recording_notifier(std::shared_ptr<spdlog::logger> log)
    : m_log(std::move(log)) {}

notify_result recording_notifier::notify(int level, const std::string& title,
                                         const std::string& text, int kind,
                                         std::uint32_t identifier) {
  notify_result answer;
  {
    // The answer is read under the same lock as the record is appended, so a concurrent set_answer
    // applies wholly before or after this call.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_notifications.push_back({level, title, text, kind, identifier});
    answer = m_answer;
  }
  // Logging happens after the lock is released, so a slow logger does not hold back other callers.
  if (m_log) log_notification(*m_log, identifier, kind, title, text);
  return answer;
}

int recording_notifier::set_tooltip(const std::string& text) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_tooltip = text;
  return 0;
}

void recording_notifier::set_answer(notify_result answer) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_answer = answer;
}

std::vector<recording_notifier::notification> recording_notifier::notifications() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  // A copy, so the caller can inspect it while other threads keep notifying.
  return m_notifications;
}

std::string recording_notifier::tooltip() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_tooltip;
}

}  // namespace pelmo::platform
