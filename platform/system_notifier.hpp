#pragma once
// Where notifications go. The platform object owns one system_notifier once the
// shell attached it; its calls may come from any thread (the session's alert
// path, web server workers, the main thread), so back-ends lock their own state.
//
// recording_notifier is the default back-end and the tests' double: it logs and
// records every call. The desktop's balloons are the shell's tray back-end.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/logger.h>

namespace pelmo::platform {

// Callers pass only these values.
using notification_kind = int;
namespace notification_kinds {
enum : int {
  unspecified = 0,
  torrent_added = 1,
  torrent_completed = 2,
  inactivity_day_7 = 3,
  inactivity_day_28 = 4,
  inactive_one_day_after_install = 5,
  new_version = 6,
  failure_invoke_browser_ui = 7,
  failure_invoke_browser_url = 8,
  failure_adding_torrent = 9,
  torrent_removed = 10,
  torrent_files_deleted = 11,
  failure_deleting_torrent_files = 12,
  resuming_download_for_stopped_torrent_being_played = 13,
  torrents_not_associated = 14,
};
}  // namespace notification_kinds
constexpr int notification_kind_count = 15;
// "torrent_added" for 1; "unspecified" for values outside the table.
const char* notification_kind_name(int kind);

// What became of a notification: shown at once, kept to be shown later (its
// record must stay), or refused (nothing will ever answer for it).
enum class notify_result { shown, queued, refused };

class system_notifier {
 public:
  virtual ~system_notifier() = default;
  virtual notify_result notify(int level, const std::string& title, const std::string& text,
                               int kind, std::uint32_t identifier) = 0;
  // 0 or 1 accept the text; anything else is a failure.
  virtual int set_tooltip(const std::string& text) = 0;
};

class recording_notifier : public system_notifier {
 public:
  struct notification {
    int level;
    std::string title;
    std::string text;
    int kind;
    std::uint32_t identifier;
  };

  explicit recording_notifier(std::shared_ptr<spdlog::logger> log);

  notify_result notify(int level, const std::string& title, const std::string& text, int kind,
                       std::uint32_t identifier) override;
  int set_tooltip(const std::string& text) override;

  // What notify answers (tests make it refuse or queue).
  void set_answer(notify_result answer);
  std::vector<notification> notifications() const;
  std::string tooltip() const;

 private:
  std::shared_ptr<spdlog::logger> m_log;
  mutable std::mutex m_mutex;
  notify_result m_answer = notify_result::shown;
  std::vector<notification> m_notifications;
  std::string m_tooltip;
};

// The notification as a line of the log: what the user would have read, for a
// notification that is recorded only or that no desktop could show.
void log_notification(spdlog::logger& log, std::uint32_t identifier, int kind,
                      const std::string& title, const std::string& text);

// Whether a graphical session is there to show dialogs and notifications.
bool desktop_session_present();

}  // namespace pelmo::platform
