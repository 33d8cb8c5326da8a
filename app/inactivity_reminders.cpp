/*
 * Decides, on each check, which single inactivity notification to post, and records when it was
 * posted. check_inactivity_reminders reads five stored UTC texts and creates or repairs the
 * installation time. It derives the last activity from the play and add times, then tries the
 * 28-day and 7-day reminders through post_inactivity_reminder, and otherwise the
 * one-day-after-install prompt. A notification time is stored only when the platform reports the
 * post succeeded, so a failed post is retried at the next check. parse_utc_time_text is the strict
 * reader for every stored time.
 */
#include "app/inactivity_reminders.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "platform/platform_api.hpp"
#include "platform/system_notifier.hpp"
#include "session/time_text.hpp"
#include "session/ui_language.hpp"
#include "storage/general_store_interface.hpp"

namespace pelmo::app {

namespace {

constexpr std::time_t day = 86400;
constexpr const char* installation_key = "installation_time";
constexpr const char* played_key = "last_time_played";
constexpr const char* added_key = "last_time_torrent_added";
constexpr const char* add_play_notified_key = "last_time_add_play_notified";
constexpr const char* after_install_notified_key = "last_time_torrent_add_after_install_notified";

// Empty means never recorded and stays silent; a text that does not parse is logged with `what`
// and then treated as absent too.
std::optional<std::time_t> parse_logged(const std::string& text, const char* what,
                                        const std::shared_ptr<spdlog::logger>& log) {
  if (text.empty()) return std::nullopt;
  std::string error;
  auto time = parse_utc_time_text(text, error);
  if (!time && log) log->error("Can't parse {} string - {}", what, error);
  return time;
}

// True only for a notification at or after the moment the reminder became due; one from an earlier
// cycle does not count.
bool posted_since(const std::optional<std::time_t>& notified, std::time_t since) {
  return notified && *notified >= since;
}

}  // namespace

std::optional<std::time_t> parse_utc_time_text(const std::string& text, std::string& error) {
  int year = 0, month = 0, mday = 0, hour = 0, minute = 0, second = 0;
  int consumed = 0;
  // sscanf's %d skips blanks and takes signs, so the length, the %n count and the separator
  // positions together pin the exact layout.
  if (text.size() != 19 ||
      std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &mday, &hour, &minute,
                  &second, &consumed) != 6 ||
      consumed != 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':') {
    error = "not in the form YYYY-MM-DDTHH:MM:SS: '" + text + "'";
    return std::nullopt;
  }
  // Checks each field alone and allows second 60. A day past the month's end is passed to timegm,
  // which carries it into the next month.
  if (month < 1 || month > 12 || mday < 1 || mday > 31 || hour > 23 || minute > 59 || second > 60 ||
      hour < 0 || minute < 0 || second < 0) {
    error = "a field is out of range: '" + text + "'";
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = mday;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return ::timegm(&tm);
}

std::string store_installation_time(std::time_t time,
                                    pelmo::storage::general_store_interface& store) {
  const std::string text = pelmo::session::utc_time_text(time);
  store.put_string(installation_key, text);
  return text;
}

void ensure_installation_time(std::time_t now, pelmo::storage::general_store_interface& store) {
  // Leaves a stored value alone even when it is unreadable; check_inactivity_reminders replaces
  // those.
  if (store.get_string(installation_key, "").empty()) store_installation_time(now, store);
}

void post_inactivity_reminder(int days, pelmo::storage::general_store_interface& store,
                              pelmo::platform::platform_api& platform, std::time_t now,
                              const std::shared_ptr<spdlog::logger>& log) {
  std::string title;
  std::string message;
  int kind = 0;
  // Any count above 7 picks the 28-day text and kind; 7 or less picks the week one.
  if (days > 7) {
    title = pelmo::session::localize("Help us improve");
    message = fmt::format(fmt::runtime(pelmo::session::localize(
                              "We noticed that you haven't used {} for a long time. Take our "
                              "survey for a chance to win an Amazon Gift Card.")),
                          "Pelmora");
    kind = pelmo::platform::notification_kinds::inactivity_day_28;
  } else {
    title = pelmo::session::localize("Hello");
    message = pelmo::session::localize(
        "It's been a week since we've seen you. Is there anything you'd like to watch today?");
    kind = pelmo::platform::notification_kinds::inactivity_day_7;
  }
  if (log) log->debug("Posting {}-day reminder notification", days);
  if (platform.show_notification(2, title, message, kind, "", "", "")) {
    // The same key serves both reminders. This time therefore blocks a second 7-day post in this
    // cycle, but not the 28-day one, which falls due later.
    store.put_string(add_play_notified_key, pelmo::session::utc_time_text(now));
  } else if (log) {
    log->error("Can't post notification about {}-day reminder to add torrent or play content",
               days);
  }
}

void check_inactivity_reminders(std::time_t now, pelmo::storage::general_store_interface& store,
                                pelmo::platform::platform_api& platform,
                                const std::shared_ptr<spdlog::logger>& log) {
  std::string installation_text = store.get_string(installation_key, "");
  std::string played_text = store.get_string(played_key, "");
  std::string added_text = store.get_string(added_key, "");
  std::string add_play_text = store.get_string(add_play_notified_key, "");
  std::string after_install_text = store.get_string(after_install_notified_key, "");

  // On a fresh store the installation is now, so every due time lies in the future and nothing
  // posts.
  std::time_t installation = now;
  if (installation_text.empty()) {
    installation_text = store_installation_time(now, store);
  } else {
    std::string error;
    if (auto parsed = parse_utc_time_text(installation_text, error)) {
      installation = *parsed;
    } else {
      if (log) log->error("Can't parse install time string - {}", error);
      installation_text = store_installation_time(now, store);
      // The other times cannot be judged against an unknown installation.
      for (const char* key :
           {played_key, added_key, add_play_notified_key, after_install_notified_key})
        store.put_string(key, "");
      played_text.clear();
      added_text.clear();
      add_play_text.clear();
      after_install_text.clear();
    }
  }
  const auto after_install_notified =
      parse_logged(after_install_text, "last-time-torrent-add-after-install-notified", log);
  const auto played = parse_logged(played_text, "last time played", log);
  const auto add_play_notified = parse_logged(add_play_text, "last time add play notified", log);
  const auto added = parse_logged(added_text, "last time torrent added", log);

  // Example: installed at T, added at T+3 days, never played gives a last activity of T+3 days.
  // The 7-day reminder is then due at T+10 days and the 28-day one at T+31 days.
  const std::time_t last_activity =
      std::max(played.value_or(installation), added.value_or(installation));
  // 28 is tried first and the return ends the check, so at most one reminder posts per check and
  // the longer absence wins when both are due.
  for (int days : {28, 7}) {
    const std::time_t due = last_activity + days * day;
    if (now >= due && !posted_since(add_play_notified, due)) {
      post_inactivity_reminder(days, store, platform, now, log);
      return;
    }
  }
  const std::time_t one_day = installation + day;
  // Only while no add time is readable; any recorded add, even one within the first day, rules
  // this prompt out.
  if (now >= one_day && !added && !posted_since(after_install_notified, one_day)) {
    if (platform.show_notification(
            2, pelmo::session::localize("Start streaming today"),
            pelmo::session::localize("Find and watch your favorites in three easy steps."),
            pelmo::platform::notification_kinds::inactive_one_day_after_install, "", "", "")) {
      const std::string now_text = pelmo::session::utc_time_text(now);
      store.put_string(after_install_notified_key, now_text);
      if (log)
        log->debug(
            "inactive one day after install:  currentTime {} installTime {} "
            "lastTimeTorrentAddedAfterInstall {}",
            now_text, installation_text, now_text);
    } else if (log) {
      log->error("Can't post notification about reminder to add torrent");
    }
  }
}

}  // namespace pelmo::app
