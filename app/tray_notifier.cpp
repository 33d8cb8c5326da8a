/*
 * Implements the tray notifier, its recording shell and its main-loop display timer.
 * system_tray_notifier turns each notification into UTF-16 text, coded and cut to length. It shows
 * it through the tray_shell at once when the user is active; otherwise it queues it and starts a
 * tray_timer whose ticks run on_display_timer to drain the queue. m_data is the notifier's copy of
 * the icon's data and is resent whole on each balloon. m_icon_present follows the shell's add and
 * remove; m_shown follows show_icon and remove_icon. recording_tray_shell keeps a bounded call
 * history and forwards balloon modifies to desktop_balloons.
 */
#include "app/tray_notifier.hpp"

#include "platform/main_loop.hpp"
#include "session/utf_text.hpp"

namespace pelmo::app {

namespace {

// make_notification cuts text to these limits; show_balloon then copies it into the shell's
// fields, which allow one character less than their sizes.
constexpr std::size_t title_limit = 63;
constexpr std::size_t message_limit = 125;
constexpr std::size_t tip_field = 128;  // characters with the terminator
constexpr std::size_t title_field = 64;
constexpr std::size_t info_field = 256;
constexpr std::uint32_t niif_user = 4;
constexpr std::uint32_t balloon_timeout_ms = 10000;
constexpr auto active_window = std::chrono::milliseconds(30000);
constexpr auto display_interval = std::chrono::milliseconds(5000);

constexpr std::uint32_t add_flags =
    tray_flags::message | tray_flags::icon | tray_flags::tip | tray_flags::show_tip;
constexpr std::uint32_t balloon_flags = add_flags | tray_flags::info;
constexpr std::uint32_t tip_flags = tray_flags::tip | tray_flags::show_tip;

// Copies into a field of `size` characters with its terminator; true when cut.
bool copy_field(std::u16string& field, const std::u16string& text, std::size_t size) {
  field = text.substr(0, size - 1);
  return text.size() > size - 1;
}

std::string to_utf8(const std::u16string& text) { return pelmo::session::wide_to_utf8(text); }

}  // namespace

recording_tray_shell::recording_tray_shell(
    std::shared_ptr<spdlog::logger> log,
    std::shared_ptr<pelmo::platform::desktop_balloons> balloons)
    : m_log(std::move(log)), m_balloons(std::move(balloons)) {}

bool recording_tray_shell::call(int operation, const tray_icon_data& data) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Dropping the oldest record at kept_calls keeps memory flat however long the program runs.
    if (m_calls.size() == kept_calls) m_calls.pop_front();
    m_calls.push_back({operation, data});
    // fail_next's count is spent one call at a time, and each failing call is still recorded.
    if (m_fail > 0) {
      --m_fail;
      m_error = 1;  // the call failed as the shell reports it
      return false;
    }
    m_error = 0;
  }
  if (m_log) m_log->debug("tray call {} flags {:#x}", operation, data.flags);
  // Only a modify carrying the info flag is a balloon; adds, version calls and tooltip updates are
  // only logged.
  const bool balloon = operation == tray_op::modify && (data.flags & tray_flags::info);
  if (!balloon || !m_balloons) return true;
  // The balloon's events come back with its identifier, the callback message.
  if (m_balloons->show(data.callback_message, to_utf8(data.info_title), to_utf8(data.info)))
    return true;
  // The balloon is shown outside the mutex, so the lock is taken again just to record the error.
  std::lock_guard<std::mutex> lock(m_mutex);
  m_error = 2;  // not taken by the desktop
  return false;
}

// A shell without desktop_balloons counts as available, so it only records calls.
bool recording_tray_shell::balloons_available() { return !m_balloons || m_balloons->available(); }

int recording_tray_shell::last_error() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_error;
}

bool recording_tray_shell::track_menu(int, int, const std::u16string& item, std::uint16_t) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_menus.push_back(item);
  return true;
}

std::vector<recording_tray_shell::call_record> recording_tray_shell::calls() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return {m_calls.begin(), m_calls.end()};
}

std::vector<std::u16string> recording_tray_shell::menus() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_menus;
}

void recording_tray_shell::fail_next(int count) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_fail = count;
}

bool main_loop_tray_timer::start(std::chrono::milliseconds interval, std::function<void()> tick) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The tick is stored before set_timer so that the first tick already finds it.
    m_tick = std::move(tick);
  }
  m_loop.set_timer(id(), interval);
  return !m_loop.ended();
}

bool main_loop_tray_timer::stop() {
  // The main-loop timer is killed before the tick is cleared, so no tick starts with a half-reset
  // state.
  m_loop.kill_timer(id());
  std::lock_guard<std::mutex> lock(m_mutex);
  m_tick = nullptr;
  return true;
}

bool main_loop_tray_timer::on_timer(std::uintptr_t timer_id) {
  if (timer_id != id()) return false;
  // The tick is copied under the lock and run outside it. The tick calls stop(), which takes this
  // same mutex, so holding the lock here would deadlock.
  std::function<void()> tick;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    tick = m_tick;
  }
  if (tick) tick();
  return true;
}

system_tray_notifier::system_tray_notifier(std::shared_ptr<tray_shell> shell,
                                           std::shared_ptr<tray_timer> timer, idle_source idle,
                                           std::shared_ptr<spdlog::logger> log,
                                           std::u16string tooltip)
    : m_shell(std::move(shell)),
      m_timer(std::move(timer)),
      m_idle(std::move(idle)),
      m_log(std::move(log)),
      m_tooltip(std::move(tooltip)) {}

// remove_icon does nothing when the icon was never shown.
system_tray_notifier::~system_tray_notifier() { remove_icon(); }

bool system_tray_notifier::show_icon() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // A second show_icon() returns false, and so does a failed add.
  if (m_shown) return false;
  if (!add_icon(m_callback_message)) return false;
  m_shown = true;
  return true;
}

bool system_tray_notifier::add_icon(std::uint32_t callback_message) {
  // The caller holds m_mutex. Resetting m_data also clears any earlier balloon text and flags.
  if (m_icon_present) return true;
  m_data = tray_icon_data{};
  m_data.callback_message = callback_message;
  m_data.flags = add_flags;
  copy_field(m_data.tip, m_tooltip, tip_field);
  if (!m_shell->call(tray_op::add, m_data)) {
    m_log->error("Can't set icon - {}", m_shell->last_error());
    return false;
  }
  // The icon's version is set after it is added. If that call fails, the icon is removed again and
  // m_icon_present stays false.
  m_data.version = 4;
  if (!m_shell->call(tray_op::set_version, m_data)) {
    m_log->error("Can't set version - {}", m_shell->last_error());
    m_shell->call(tray_op::remove, m_data);
    return false;
  }
  m_callback_message = callback_message;
  m_icon_present = true;
  return true;
}

bool system_tray_notifier::delete_icon() {
  if (!m_icon_present) return true;
  // m_data carries the current callback message, so the remove names the icon as the shell last
  // saw it.
  if (!m_shell->call(tray_op::remove, m_data)) {
    m_log->error("Can't delete icon - {}", m_shell->last_error());
    return false;
  }
  m_icon_present = false;
  return true;
}

bool system_tray_notifier::remove_icon() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_shown) return false;
  // If the delete fails, the icon stays shown and the display timer keeps running.
  if (!delete_icon()) return false;
  stop_display_timer();
  m_shown = false;
  return true;
}

pelmo::platform::notify_result system_tray_notifier::notify(int level, const std::string& title,
                                                            const std::string& text, int kind,
                                                            std::uint32_t identifier) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Each one goes to the log, shown, queued or refused: a balloon is gone once
  // closed, and without a desktop the log is the only place to read it.
  pelmo::platform::log_notification(*m_log, identifier, kind, title, text);
  using pelmo::platform::notify_result;
  if (!m_shown || !m_shell->balloons_available()) return notify_result::refused;
  notification n = make_notification(level, title, text, kind, identifier);
  // is_user_active compares against the previous m_user_active only to log a change, so the stored
  // value is updated here.
  m_user_active = is_user_active();
  if (m_user_active) {
    m_log->debug("Displaying notification immediately");
    return show_balloon(n) ? notify_result::shown : notify_result::refused;
  }
  if (!m_timer_running) {
    m_log->debug("Starting notification display timer");
    start_display_timer();
    // If the timer cannot start, nothing would ever drain the queue, so the balloon is shown now
    // even though the user is idle.
    if (!m_timer_running) return show_balloon(n) ? notify_result::shown : notify_result::refused;
  }
  m_log->debug("Appending notification to message queue");
  // The queue is bounded: a user away for long gets the newest balloons.
  if (m_queue.size() >= max_queued) {
    m_log->warn("Dropping the oldest queued notification - {} are waiting", m_queue.size());
    m_queue.pop_front();
  }
  m_queue.push_back(std::move(n));
  return notify_result::queued;
}

system_tray_notifier::notification system_tray_notifier::make_notification(
    int level, const std::string& title, const std::string& text, int kind,
    std::uint32_t identifier) {
  notification n;
  n.level = level;
  n.kind = kind;
  n.identifier = identifier;
  n.title = pelmo::session::utf8_to_wide_lenient(title);
  // An empty text becomes a single space, so the message field is never empty.
  n.message = text.empty() ? u" " : pelmo::session::utf8_to_wide_lenient(text);
  // Only level 0 gets a code prefix. For kind 12 the prefix is "(12) ", five characters, so the
  // title is cut to 58 before the prefix goes in front, giving at most 63.
  if (level == 0) n.code_prefix = pelmo::session::utf8_to_wide("(" + std::to_string(kind) + ") ");
  truncate_field(n.title, title_limit - n.code_prefix.size(), "title");
  n.title.insert(0, n.code_prefix);
  truncate_field(n.message, message_limit, "message");
  return n;
}

void system_tray_notifier::truncate_field(std::u16string& text, std::size_t n, const char* field) {
  const std::u16string before = text;
  // The copy kept in before is used only for the warning.
  if (pelmo::session::truncate_with_ellipsis(text, n))
    m_log->warn("Truncated notification {} - original '{}' truncated '{}'", field, to_utf8(before),
                to_utf8(text));
}

bool system_tray_notifier::show_balloon(const notification& n) {
  m_log->debug("{} presentation", "Setting up");
  if (m_log->should_log(spdlog::level::debug) && !n.code_prefix.empty())
    m_log->debug("message code {}", to_utf8(n.code_prefix));
  // The notification's identifier becomes the icon's callback message, so its click or time-out
  // returns under that number, which handle_tray_message looks up. If the modify is refused, the
  // icon is deleted and re-added under the new number.
  if (n.identifier != m_callback_message) {
    m_log->debug("Modifying message ID to {}", n.identifier);
    tray_icon_data change = m_data;
    change.flags = tray_flags::message;
    change.callback_message = n.identifier;
    if (m_shell->call(tray_op::modify, change)) {
      m_data.callback_message = n.identifier;
      m_callback_message = n.identifier;
    } else {
      m_log->error("Can't modify message ID to {}- {}", n.identifier, m_shell->last_error());
      delete_icon();
      add_icon(n.identifier);
    }
  }
  if (copy_field(m_data.info_title, n.title, title_field))
    m_log->warn("Can't copy entire title - truncated");
  if (copy_field(m_data.info, n.message, info_field))
    m_log->warn("Can't copy entire message - truncated");
  // The tooltip is copied again because add_icon may have just reset m_data.
  if (copy_field(m_data.tip, m_tooltip, tip_field))
    m_log->warn("Can't copy entire notify icon tooltip text - truncated");
  m_data.info_flags = niif_user;
  m_data.timeout_ms = balloon_timeout_ms;
  m_data.flags = balloon_flags;
  // A single modify with balloon_flags resends the message, icon, tip and balloon text together.
  const bool shown = m_shell->call(tray_op::modify, m_data);
  if (!shown) m_log->error("Can't generate notification - {}", m_shell->last_error());
  m_log->debug("{} presentation", "Completed");
  return shown;
}

bool system_tray_notifier::is_user_active() {
  // Without an idle source, or when it cannot tell, the user counts as active.
  const auto idle = m_idle ? m_idle() : std::nullopt;
  bool active = true;
  if (!idle) {
    // Without an X display this is the normal case: said once.
    if (!m_idle_unknown_logged) m_log->warn("Can't tell if user is active");
    m_idle_unknown_logged = true;
  } else {
    // Example: 29999 ms idle counts as active; 30000 ms does not.
    active = *idle < active_window;
  }
  if (active != m_user_active) m_log->debug("User {} active", active ? "is" : "is not");
  return active;
}

void system_tray_notifier::start_display_timer() {
  if (m_timer_running) return;
  if (m_timer->start(display_interval, [this] { on_display_timer(); }))
    m_timer_running = true;
  else
    m_log->error("Can't start notification display timer - {}", "the timer could not be set");
}

void system_tray_notifier::stop_display_timer() {
  if (!m_timer_running) return;
  m_log->debug("Stopping notification display timer");
  // If stop fails, m_timer_running stays true, so start_display_timer will not start a second
  // timer.
  if (m_timer->stop())
    m_timer_running = false;
  else
    m_log->error("Can't stop notification display timer - {}", "the timer could not be killed");
}

// Balloons are shown while the mutex is held. An idle user, or a balloon the shell refuses, leaves
// the rest queued, with the failed one still at the front for the next tick.
void system_tray_notifier::on_display_timer() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_user_active = is_user_active();
  while (!m_queue.empty()) {
    if (!m_user_active) return;
    m_log->debug("Displaying queued message");
    if (!show_balloon(m_queue.front())) return;
    m_queue.pop_front();
  }
  m_log->debug("Stopping notification display timer since message queue empty");
  // The timer stops only once the queue is empty.
  stop_display_timer();
}

std::size_t system_tray_notifier::queued() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_queue.size();
}

int system_tray_notifier::set_tooltip(const std::string& text) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // The new tooltip is stored even when the icon is not shown or the update fails, so the next
  // add_icon or balloon uses it.
  m_tooltip = pelmo::session::utf8_to_wide_lenient(text);
  m_log->debug("Updated {} tooltip text", "notifier");
  if (!m_shown) return 1;
  tray_icon_data change = m_data;
  change.flags = tip_flags;
  const bool cut = copy_field(change.tip, m_tooltip, tip_field);
  if (!m_shell->call(tray_op::modify, change)) {
    m_log->error("Can't update notify icon tooltip text - {}", m_shell->last_error());
    return 1;
  }
  // m_data.tip changes only after the shell accepts the update.
  m_data.tip = change.tip;
  m_log->debug("Updated {} tooltip text", "notify icon");
  if (cut) {
    // A cut tooltip is still applied; it is logged as an error and returns 2.
    m_log->error("Can't present all of too-long notify icon tooltip text - {}",
                 m_shell->last_error());
    return 2;
  }
  return 0;
}

}  // namespace pelmo::app
