#pragma once
// platform_api on Linux. One object per process, made by the program before the
// session host and destroyed after it; every operation may be called from any
// thread (the main thread, the session's alert path, web server workers).
//
// Shared state: the notification records (their own mutex), and the attached
// notifier and main loop (this object's mutex; a post never blocks). The main
// thread attaches the notifier and the loop at start and detaches the loop before
// the loop is destroyed (main_loop_attachment does both ends).
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/detached_process.hpp"
#include "platform/folder_listing.hpp"
#include "platform/launch_page.hpp"
#include "platform/notification_records.hpp"
#include "platform/path_picker.hpp"
#include "platform/platform_api.hpp"
#include "platform/system_notifier.hpp"
#include "platform/url_opener.hpp"

namespace pelmo::platform {

class main_loop;

// What tests replace; the defaults are the real programs.
struct linux_platform_options {
  std::string executable;  // empty: /proc/self/exe
  std::string picker_command = "zenity";
  std::chrono::milliseconds picker_timeout = std::chrono::minutes(5);
  std::string opener_command;  // empty: PELMO_OPENER, else "xdg-open"
  // Runs the desktop's association tool; empty: the real one.
  std::function<bool(const std::vector<std::string>&)> run_tool;
  // Where the web UI's launch pages go; empty: "launch" in the data folder.
  std::string launch_page_folder;
};

class linux_platform : public platform_api {
 public:
  linux_platform();
  explicit linux_platform(linux_platform_options options);
  ~linux_platform() override;

  void set_autostart(bool enable) override;
  void open_url(const std::string& user, const std::string& password, std::string url,
                const std::string& media, const std::shared_ptr<spdlog::logger>& log,
                bool automatic, bool first_run) override;
  // A random (version 4) UUID: a time-based one would embed the MAC address.
  std::string new_uid() override;
  bool show_notification(int level, const std::string& title, const std::string& text, int kind,
                         const std::string& torrent_hash, const std::string& category,
                         const std::string& label) override;
  bool set_tooltip(const std::string& text) override;
  bool check_associations(const std::shared_ptr<spdlog::logger>& log) override;
  bool register_associations(const std::shared_ptr<spdlog::logger>& log) override;
  int post_restart() override;
  int post_launch_update() override;
  std::string pick_path(int mode, std::vector<file_filter> filters) override;
  // Within the listing limits; a cut-short listing ends with the truncation mark
  // (folder_listing.hpp).
  std::vector<record> list_folder(const std::string& path, bool folders, bool files) override;
  std::vector<record> list_volumes() override;
  void set_listing_limits(const pelmo::session::walk_limits& limits);
  void set_analytics_reporter(std::shared_ptr<analytics_event_sink> reporter) override;

  // The default notifier: logs and records on `log` ("system_notifier"), and
  // shows notifications on the desktop when a session exists.
  void attach_system_notifier(const std::shared_ptr<spdlog::logger>& log);
  // Another back-end (the tray, a test's recorder); replaces the previous one.
  void attach_system_notifier(std::shared_ptr<system_notifier> notifier,
                              const std::shared_ptr<spdlog::logger>& log);
  void detach_system_notifier();
  bool remove_notification(std::uint32_t identifier);
  // std::out_of_range for an unknown identifier.
  notification_record notification(std::uint32_t identifier) const;
  std::size_t notification_count() const { return m_records.size(); }

  // Where restart and installer requests are posted; null detaches.
  void set_main_loop(main_loop* loop);

  // Told of every web UI launch by open_url: (url, false) before the opener
  // starts and (url, true) when it failed; the shell turns them into entry
  // metrics. May be called on the opener's background thread.
  using launch_observer_fn = std::function<void(const std::string& url, bool failed)>;
  void set_launch_observer(launch_observer_fn observer);

  // Opens `url` (http, https or file) with the desktop's opener and awaits the
  // opener's exit status in the background. `failed` gets the reason: on this
  // thread when the opener cannot start, on the watcher's thread when it answers
  // with a failure. Every browser launch goes through here. Once the program's
  // stop began nothing opens (main_loop::unless_stopping): false, `failed` not
  // called. `log` (when given) gets a line as the opener starts.
  using launch_failed_fn = std::function<void(const std::string& why)>;
  bool launch_url(const std::string& url, launch_failed_fn failed,
                  const std::shared_ptr<spdlog::logger>& log = nullptr);

 private:
  int post_to_main_loop(std::uint32_t msg);
  void report_notification(bool shown, int kind, const std::string& category,
                           const std::string& label, bool recorded);
  std::shared_ptr<system_notifier> notifier() const;
  void browser_launch_failed(const std::string& url, const std::string& why,
                             const std::shared_ptr<spdlog::logger>& log, bool automatic);
  launch_observer_fn launch_observer() const;

  linux_platform_options m_options;
  url_opener m_opener;
  launch_pages m_launch_pages;
  path_picker m_picker;
  notification_records m_records;
  mutable std::mutex m_mutex;
  std::shared_ptr<system_notifier> m_notifier;  // guarded by m_mutex
  std::shared_ptr<spdlog::logger> m_log;        // guarded by m_mutex
  main_loop* m_loop = nullptr;                  // guarded by m_mutex
  // The reporter of notification events; guarded by m_mutex.
  std::shared_ptr<analytics_event_sink> m_reporter;
  // Whether another program handles our types on the desktop, once asked; the
  // mutex is held while asking, so the question runs once.
  std::mutex m_desktop_mutex;
  std::optional<bool> m_desktop_held_elsewhere;  // guarded by m_desktop_mutex
  launch_observer_fn m_launch_observer;          // guarded by m_mutex
  pelmo::session::walk_limits m_listing_limits =
      pelmo::session::folder_listing_limits;  // guarded by m_mutex
  // Last: its threads use the members above until it is gone.
  exit_watcher m_opener_exits;
};

// Attaches a main loop for its own lifetime; declare it after the loop.
class main_loop_attachment {
 public:
  main_loop_attachment(linux_platform& platform, main_loop& loop) : m_platform(platform) {
    m_platform.set_main_loop(&loop);
  }
  ~main_loop_attachment() { m_platform.set_main_loop(nullptr); }
  main_loop_attachment(const main_loop_attachment&) = delete;
  main_loop_attachment& operator=(const main_loop_attachment&) = delete;

 private:
  linux_platform& m_platform;
};

}  // namespace pelmo::platform
