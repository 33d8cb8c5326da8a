/*
 * Turns the tray icon's window messages into actions. handle_tray_message splits lparam into an
 * event in its low 16 bits and an icon number in its high 16. It then opens the context menu,
 * shows the web UI on a left click, or handles a balloon's time-out or click through the
 * notification record that linux_platform keeps under the message number. A clicked balloon first
 * acts on its record's kind; both paths then remove the record. balloon_event builds the lparam
 * the balloon back-end posts, so its outcomes take this same path.
 */
#include "app/tray_messages.hpp"

#include <stdexcept>

#include "app/main_window.hpp"
#include "app/tray_notifier.hpp"
#include "platform/linux_platform.hpp"
#include "session/main_thread.hpp"
#include "session/thread_checker.hpp"
#include "session/ui_language.hpp"
#include "session/utf_text.hpp"
#include "telemetry/analytics_reporter.hpp"
#include "telemetry/reporter_slot.hpp"

namespace pelmo::app {

namespace notification_kinds = pelmo::platform::notification_kinds;

const char* const inactivity_survey_url = "https://survey.pelmora.example/r/PLM28DY";

namespace {

constexpr std::uint32_t wm_contextmenu = 0x007B;
constexpr std::uint32_t wm_lbuttonup = 0x0202;
constexpr std::uint32_t wm_lbuttondblclk = 0x0203;
constexpr std::uint32_t nin_balloonshow = 0x0402;
constexpr std::uint32_t nin_balloontimeout = 0x0404;
constexpr std::uint32_t nin_balloonuserclick = 0x0405;

// Failing to remove a record, for instance one already gone, is only logged.
void forget(pelmo::platform::linux_platform& platform, const std::shared_ptr<spdlog::logger>& log,
            std::uint32_t message) {
  if (!platform.remove_notification(message))
    log->error("Can't remove notification parameter {}", message);
}

void on_balloon_click(tray_message_target& target, pelmo::platform::linux_platform& platform,
                      const std::shared_ptr<spdlog::logger>& log, std::uint32_t message) {
  pelmo::platform::notification_record record;
  // An unknown message number surfaces as out_of_range; the click is then dropped without
  // forget(), since there is no record to remove.
  try {
    record = platform.notification(message);
  } catch (const std::out_of_range& e) {
    log->error("Can't find notification parameter {} - {}", message, e.what());
    return;
  }
  switch (record.kind) {
    case notification_kinds::torrent_added:
      // A torrent_added record opens the web UI only when it names a torrent.
      if (!record.torrent_hash.empty()) target.show_webui();
      break;
    case notification_kinds::torrent_completed:
    case notification_kinds::inactivity_day_7:
    case notification_kinds::inactive_one_day_after_install:
    case notification_kinds::new_version:
      target.show_webui();
      break;
    case notification_kinds::inactivity_day_28:
      // A survey page that cannot be opened counts as a failed click.
      target.open_url_in_default_browser(
          inactivity_survey_url,
          pelmo::platform::notification_kind_name(notification_kinds::inactivity_day_28), [record] {
            // The lambda holds its own copy of the record because it may run later on another
            // thread. With no reporter installed nothing is sent. An empty category falls back to
            // "systemNotifications", and an empty label to the kind's name.
            if (const auto reporter = pelmo::telemetry::current_analytics_reporter())
              reporter->report_ga_event(
                  true, record.category.empty() ? "systemNotifications" : record.category, "click",
                  record.label.empty() ? pelmo::platform::notification_kind_name(record.kind)
                                       : record.label,
                  true);
          });
      break;
    case notification_kinds::torrents_not_associated:
      platform.register_associations(target.logger("torrent_registration"));
      break;
    default:
      break;
  }
  // Every kind reaches this line, including those that fall to default, so the record is freed
  // after any successful lookup.
  forget(platform, log, message);
}

}  // namespace

std::intptr_t balloon_event(pelmo::platform::balloon_outcome outcome) {
  // Example: clicked gives (42 << 16) | nin_balloonuserclick. handle_tray_message reads 42 back
  // from bits 16 to 31 as the icon and the click from the low 16 bits. 42 is also tray_icon_data's
  // default icon_id.
  constexpr std::intptr_t icon = std::intptr_t{42} << 16;
  return icon | (outcome == pelmo::platform::balloon_outcome::clicked ? nin_balloonuserclick
                                                                      : nin_balloontimeout);
}

void handle_tray_message(tray_message_target& target, pelmo::platform::linux_platform& platform,
                         tray_shell& shell, std::uint32_t message, std::uintptr_t wparam,
                         std::intptr_t lparam) {
  PELMO_ASSERT_ON(pelmo::session::on_main_thread());
  const auto log = target.logger("tray");
  // lparam is cut to 32 bits before it is split, so any higher bits of a wider intptr_t are
  // ignored.
  const auto l = static_cast<std::uint32_t>(lparam);
  const std::uint32_t event = l & 0xFFFF;
  const std::uint32_t icon = (l >> 16) & 0xFFFF;
  switch (event) {
    case wm_contextmenu: {
      int x = 0;
      int y = 0;
      target.cursor_position(x, y);
      log->debug("WM_CONTEXTMENU for WM_TRAY at point X {} Y {}", x, y);
      show_tray_context_menu(target, shell, x, y);
      break;
    }
    case wm_lbuttonup:
    case wm_lbuttondblclk:
      log->debug("{} for WM_TRAY", event == wm_lbuttonup ? "WM_LBUTTONUP" : "WM_LBUTTONDBLCLK");
      target.show_webui();
      break;
    case nin_balloonshow:
      log->debug("NIN_BALLOONSHOW for message {} lparam message {} icon ID {}", message, event,
                 icon);
      break;
    case nin_balloontimeout:
      log->debug("NIN_BALLOONTIMEOUT for message {} lparam message {} icon ID {}", message, event,
                 icon);
      forget(platform, log, message);
      break;
    case nin_balloonuserclick:
      log->debug("NIN_BALLOONUSERCLICK for message {} lparam message {} icon ID {}", message, event,
                 icon);
      on_balloon_click(target, platform, log, message);
      break;
    default:
      // Unhandled events log wparam and lparam together with their 16-bit halves.
      log->debug("Unhandled:  message {} WPARAM {} ( {}, {} ) LPARAM {} ( {}, {} ) for WM_TRAY",
                 message, wparam, (wparam >> 16) & 0xFFFF, wparam & 0xFFFF, l, icon, event);
  }
}

void show_tray_context_menu(tray_message_target& target, tray_shell& shell, int x, int y) {
  PELMO_ASSERT_ON(pelmo::session::on_main_thread());
  // The label is localized before its UTF-16 conversion; choosing it comes back later as an
  // exit_command window message, not through this return value.
  if (!shell.track_menu(x, y, pelmo::session::utf8_to_wide(pelmo::session::localize("E&xit")),
                        main_window_msg::exit_command))
    target.logger("ContextMenu")->error("Can't track popup menu - {}", shell.last_error());
}

}  // namespace pelmo::app
