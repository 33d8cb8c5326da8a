/*
 * Implements the platform interface on Linux by joining the other platform pieces. Opening the web
 * UI writes a private launch page and starts the URL opener on it, but only while the main loop is
 * not stopping; the opener's exit is then watched. Every launch failure ends in
 * browser_launch_failed. Each notification is first kept in m_records under an identifier, then
 * passed to the attached system_notifier and reported to an optional analytics sink. The logger,
 * notifier, reporter, observer and main loop sit behind m_mutex and are copied out before use, so
 * calls into them run without the lock.
 */
#include "platform/linux_platform.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <random>
#include <stdexcept>

#include "platform/associations.hpp"
#include "platform/autostart.hpp"
#include "platform/desktop_entry.hpp"
#include "platform/folder_listing.hpp"
#include "platform/main_loop.hpp"
#include "session/data_paths.hpp"
#include "session/hex.hpp"
#include "session/ui_language.hpp"
#include "session/utf_text.hpp"

namespace pelmo::platform {

namespace {

constexpr std::uint32_t restart_message = win_msg::WM_APP + 2;
constexpr std::uint32_t launch_update_message = win_msg::WM_APP + 1004;

// An empty command selects the opener's default.
url_opener make_opener(const std::string& command) {
  return command.empty() ? url_opener() : url_opener(command);
}

// This throws std::range_error, so a bad URL, title or tooltip ends the call before anything is
// written, shown or recorded.
void require_utf8(const std::string& text, const char* what) {
  if (!pelmo::session::is_valid_utf8(text))
    throw std::range_error(std::string("invalid UTF-8 in ") + what);
}

void log_not_opened(const std::shared_ptr<spdlog::logger>& log) {
  if (log) log->info("Not opening the web UI: the program is stopping");
}

}  // namespace

linux_platform::linux_platform() : linux_platform(linux_platform_options{}) {}

// These initializers read m_options, so m_options must be declared before the other members for it
// to be filled by then.
linux_platform::linux_platform(linux_platform_options options)
    : m_options(std::move(options)),
      m_opener(make_opener(m_options.opener_command)),
      m_launch_pages(m_options.launch_page_folder.empty()
                         ? pelmo::session::app_data_dir() + "/launch"
                         : m_options.launch_page_folder),
      m_picker(m_options.picker_command, m_options.picker_timeout) {
  // When the executable path cannot be read, it stays empty for autostart and for the
  // associations.
  if (m_options.executable.empty()) m_options.executable = running_executable();
}

linux_platform::~linux_platform() {
  // Records still held at destruction are only counted in the debug log.
  const std::size_t remaining = m_records.size();
  if (remaining > 0 && m_log) m_log->debug("{} entries remaining in notification map", remaining);
}

void linux_platform::set_autostart(bool enable) {
  pelmo::platform::set_autostart(enable, m_options.executable);
}

void linux_platform::open_url(const std::string&, const std::string&, std::string url,
                              const std::string&, const std::shared_ptr<spdlog::logger>& log,
                              bool automatic, bool) {
  // The URL is checked before the observer or the log see it.
  require_utf8(url, "a URL");
  if (main_loop::stop_began()) {
    log_not_opened(log);
    return;
  }
  const auto observer = launch_observer();
  // The observer hears of every attempt with false before the launch, and again with true on
  // failure.
  if (observer) observer(url, false);
  if (log) log->info("Opening the web UI at {}", address_without_launch_code(url));
  // The URL carries the launch code: the opener gets a private page that leads
  // there, never the URL itself on its command line.
  std::error_code ec;
  const std::string page = m_launch_pages.write(url, ec);
  if (page.empty()) {
    browser_launch_failed(url, "cannot write the launch page: " + ec.message(), log, automatic);
    return;
  }
  const bool started = launch_url(
      page,
      [this, url, log, automatic](const std::string& why) {
        browser_launch_failed(url, why, log, automatic);
      },
      log);
  // This is false only when a stop began between the check above and the start.
  if (!started) log_not_opened(log);
}

bool linux_platform::launch_url(const std::string& url, launch_failed_fn failed,
                                const std::shared_ptr<spdlog::logger>& log) {
  std::error_code ec;
  pid_t pid = -1;
  // The check and the start are one step for the stop signals: a stop that comes
  // meanwhile is taken after the opener started, and its line follows this one.
  const bool allowed = main_loop::unless_stopping([&] {
    if (log) log->info("Starting the browser opener {}", m_opener.command());
    pid = m_opener.start(url, ec);
  });
  if (!allowed) return false;
  // A failure to start is reported, yet the method still returns true, because the launch was
  // allowed.
  if (pid < 0) {
    failed(ec.message());
    return true;
  }
  // An opener that starts and then fails is a failed launch too.
  m_opener_exits.watch(pid, [failed = std::move(failed)](int code) {
    if (code != 0) failed("exit status " + std::to_string(code));
  });
  return true;
}

void linux_platform::browser_launch_failed(const std::string& url, const std::string& why,
                                           const std::shared_ptr<spdlog::logger>& log,
                                           bool automatic) {
  const std::string address = address_without_launch_code(url);
  if (log)
    log->critical("Can't invoke browser for user interface - {}; the web UI is at {}", why,
                  address);
  // Whoever started the program from a terminal can still open it by hand; the
  // full address signs this user's browser in once.
  std::fprintf(stderr,
               "pelmo: no browser could be started (%s); open this address in a browser "
               "on this machine:\n  %s\n",
               why.c_str(), url.c_str());
  // Without an attached notifier, show_notification returns false and nothing is shown or
  // recorded.
  show_notification(
      0, pelmo::session::localize("User Interface Failure"),
      pelmo::session::localize("Can't launch default browser to display user interface"),
      notification_kinds::failure_invoke_browser_ui, "", "", "");
  // The reporter is copied under m_mutex and called without holding it.
  std::shared_ptr<analytics_event_sink> reporter;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    reporter = m_reporter;
  }
  if (reporter)
    reporter->report_ga_event(!automatic, "kavri_startup",
                              automatic ? "launch_webui_automatic" : "launch_webui_manual",
                              "kavri_startup", true);
  if (const auto observer = launch_observer()) observer(url, true);
}

void linux_platform::set_launch_observer(launch_observer_fn observer) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_launch_observer = std::move(observer);
}

linux_platform::launch_observer_fn linux_platform::launch_observer() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_launch_observer;
}

std::string linux_platform::new_uid() {
  std::random_device rd;
  std::array<std::uint8_t, 16> bytes;
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rd() & 0xFF);
  // These lines set the high nibble of byte 6 to 4 and the top two bits of byte 8 to 10: byte 6 of
  // 0xA7 becomes 0x47, and byte 8 of 0xF2 becomes 0xB2.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return pelmo::session::to_hex(bytes.data(), bytes.size());
}

bool linux_platform::show_notification(int level, const std::string& title, const std::string& text,
                                       int kind, const std::string& torrent_hash,
                                       const std::string& category, const std::string& label) {
  const auto target = notifier();
  // Without a notifier, nothing is recorded or reported to analytics.
  if (!target) return false;
  // Checked before a record is made, so a refused title leaves none behind.
  require_utf8(title, "a notification title");
  std::shared_ptr<spdlog::logger> log;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    log = m_log;
  }
  // add may return no identifier; the notification is then not shown but is still reported, as
  // "notregistered" when it has no label.
  const auto identifier = m_records.add({kind, torrent_hash, category, label}, log.get());
  bool shown = false;
  if (identifier) {
    // Unlike the title, the text is never refused; it goes through a lenient round trip through
    // wide text instead.
    const std::string shown_text =
        pelmo::session::wide_to_utf8(pelmo::session::utf8_to_wide_lenient(text));
    const notify_result result = target->notify(level, title, shown_text, kind, *identifier);
    shown = result == notify_result::shown;
    // Nothing will ever answer for a refused notification; a queued one is
    // answered once it is shown.
    if (result == notify_result::refused) m_records.remove(*identifier);
  }
  report_notification(shown, kind, category, label, identifier.has_value());
  return shown;
}

void linux_platform::set_analytics_reporter(std::shared_ptr<analytics_event_sink> reporter) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_reporter = std::move(reporter);
}

// Failures, and completions and reminders, go to the analytics collector.
void linux_platform::report_notification(bool shown, int kind, const std::string& category,
                                         const std::string& label, bool recorded) {
  std::shared_ptr<analytics_event_sink> reporter;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    reporter = m_reporter;
  }
  // Shown notifications are reported only for kinds 2 to 5, while a failed one is reported for any
  // kind. Example: kind 2, shown, category "x", empty label, recorded gives category
  // "TorrentCompleteNew", label notification_kind_name(2), and false as the last argument.
  if (!reporter || (shown && (kind < 2 || kind > 5))) return;
  std::string event_category = category.empty() ? "systemNotifications" : category;
  if (kind == 2) event_category = "TorrentCompleteNew";
  std::string event_label = label;
  if (event_label.empty()) event_label = recorded ? notification_kind_name(kind) : "notregistered";
  reporter->report_ga_event(false, event_category, "show", event_label, !shown);
}

bool linux_platform::set_tooltip(const std::string& text) {
  const auto target = notifier();
  if (!target) return false;
  require_utf8(text, "the tooltip");
  const int status = target->set_tooltip(text);
  // The notifier's statuses 0 and 1 both count as success.
  return status == 0 || status == 1;
}

bool linux_platform::check_associations(const std::shared_ptr<spdlog::logger>& log) {
  if (!pelmo::platform::check_associations({m_options.executable, m_options.run_tool}, log))
    return false;
  // The desktop is asked once; a repair asks again.
  std::lock_guard<std::mutex> lock(m_desktop_mutex);
  // The optional caches the desktop's answer; a non-empty handler name from elsewhere means the
  // associations are not held by this program.
  if (!m_desktop_held_elsewhere) m_desktop_held_elsewhere = !desktop_handler_elsewhere(log).empty();
  return !*m_desktop_held_elsewhere;
}

bool linux_platform::register_associations(const std::shared_ptr<spdlog::logger>& log) {
  const bool done =
      pelmo::platform::register_associations({m_options.executable, m_options.run_tool}, log);
  std::lock_guard<std::mutex> lock(m_desktop_mutex);
  // The cache is reset so the next check asks the desktop again.
  m_desktop_held_elsewhere.reset();
  return done;
}

int linux_platform::post_restart() { return post_to_main_loop(restart_message); }
int linux_platform::post_launch_update() { return post_to_main_loop(launch_update_message); }

int linux_platform::post_to_main_loop(std::uint32_t msg) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Returns 1 when a main loop is attached and accepted the message, else 0; after
  // set_main_loop(nullptr), every post returns 0.
  return m_loop && m_loop->post(msg) ? 1 : 0;
}

std::string linux_platform::pick_path(int mode, std::vector<file_filter> filters) {
  std::shared_ptr<spdlog::logger> log;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    log = m_log;
  }
  return m_picker.pick(mode, filters, log.get());
}

std::vector<platform_api::record> linux_platform::list_folder(const std::string& path, bool folders,
                                                              bool files) {
  // The limits are copied under the lock, so set_listing_limits can change them while a listing
  // runs.
  pelmo::session::walk_limits limits;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    limits = m_listing_limits;
  }
  try {
    return list_folder_entries(path, folders, files, "/proc/self/mountinfo", limits);
  } catch (const std::exception&) {
    return {};
  }
}

std::vector<platform_api::record> linux_platform::list_volumes() { return list_volumes_sorted(); }

void linux_platform::set_listing_limits(const pelmo::session::walk_limits& limits) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_listing_limits = limits;
}

void linux_platform::attach_system_notifier(const std::shared_ptr<spdlog::logger>& log) {
  // The default notifier is a recording_notifier that uses the same logger.
  attach_system_notifier(std::make_shared<recording_notifier>(log), log);
}

void linux_platform::attach_system_notifier(std::shared_ptr<system_notifier> notifier,
                                            const std::shared_ptr<spdlog::logger>& log) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_log = log;
    m_notifier = std::move(notifier);
  }
  // From here on, exceptions from opener exit handlers go to this logger.
  m_opener_exits.set_logger(log);
  // This is called after the lock is released, because set_tooltip takes m_mutex again through
  // notifier() and std::mutex is not recursive.
  if (set_tooltip("Pelmora")) return;
  if (log) log->error("Can't update tooltip text of system tray notifier");
}

void linux_platform::detach_system_notifier() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Later notifications and tooltip updates return false until a notifier is attached again.
  m_notifier.reset();
}

bool linux_platform::remove_notification(std::uint32_t identifier) {
  return m_records.remove(identifier);
}

notification_record linux_platform::notification(std::uint32_t identifier) const {
  return m_records.record(identifier);
}

void linux_platform::set_main_loop(main_loop* loop) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_loop = loop;
}

std::shared_ptr<system_notifier> linux_platform::notifier() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_notifier;
}

}  // namespace pelmo::platform
