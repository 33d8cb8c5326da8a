/*
 * Tests the inactivity reminder check. At a given time, the check reads the install, add, play and
 * last-notified times from a store and posts reminders through the platform's notifier. The
 * fixture sets the install time and attaches a recording notifier. Its `check_at` returns only the
 * notifications posted since the previous call, so each step of a test sees what that one check
 * added. The tests move time forward in days to show when the one-day, 7-day and 28-day reminders
 * fire, how later adds or plays move the window, and how unreadable stored times are handled. They
 * also show that a notification queued rather than shown leaves its reminder to fire again.
 */
#include "app/inactivity_reminders.hpp"

#include <gtest/gtest.h>

#include "platform/linux_platform.hpp"
#include "platform/system_notifier.hpp"
#include "session/time_text.hpp"
#include "tests/app/shell_test_support.hpp"

namespace pelmo::app {

namespace {

using strings = std::vector<std::string>;
constexpr std::time_t day = 86400;
constexpr std::time_t installed = 1700000000;  // 2023-11-14T22:13:20

// The check over a real store and the platform's notifications, recorded.
struct reminder_fixture {
  shell_test::store_fixture f;
  pelmo::platform::linux_platform platform;
  std::shared_ptr<pelmo::platform::recording_notifier> notifier =
      std::make_shared<pelmo::platform::recording_notifier>(f.log);
  // Count of recorded notifications already handed out by `check_at`. The loop there advances it,
  // so the next call returns only newer ones.
  std::size_t seen = 0;

  reminder_fixture() {
    platform.attach_system_notifier(notifier, f.log);
    f.store.put_string("installation_time", pelmo::session::utc_time_text(installed));
  }
  // The kinds posted by one check at `days` after installation.
  std::vector<int> check_at(double days) {
    // Fractional days become whole seconds by truncation: 0.125 days is 10800 seconds (three
    // hours), and 7.1 days is 613440 seconds.
    check_inactivity_reminders(installed + static_cast<std::time_t>(days * day), f.store, platform,
                               f.log);
    std::vector<int> kinds;
    const auto all = notifier->notifications();
    // Starts at `seen` and stops at the current total. Calling twice with no new notification
    // returns an empty list.
    for (; seen < all.size(); ++seen) kinds.push_back(all[seen].kind);
    return kinds;
  }
  void put_time(const char* key, double days) {
    f.store.put_string(
        key, pelmo::session::utc_time_text(installed + static_cast<std::time_t>(days * day)));
  }
};

using kinds = std::vector<int>;
const kinds none;
const kinds day7{pelmo::platform::notification_kinds::inactivity_day_7};
const kinds day28{pelmo::platform::notification_kinds::inactivity_day_28};
const kinds day1{pelmo::platform::notification_kinds::inactive_one_day_after_install};

TEST(InactivityReminders, FreshInstallationWithoutActivity) {
  reminder_fixture r;
  EXPECT_EQ(r.check_at(0.5), none);
  // With nothing added, half a day is too early; a full day brings the one-day reminder.
  EXPECT_EQ(r.check_at(1), day1);
  // Once the one-day reminder has been shown it does not come back on later days.
  EXPECT_EQ(r.check_at(2), none);
  EXPECT_EQ(r.check_at(7), day7);
  EXPECT_EQ(r.check_at(8), none);
  EXPECT_EQ(r.check_at(28), day28);
  // Day 40 is past the 28-day reminder and nothing further is posted.
  EXPECT_EQ(r.check_at(40), none);
  const auto shown = r.notifier->notifications();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].title, "Start streaming today");
  EXPECT_EQ(shown[0].text, "Find and watch your favorites in three easy steps.");
  EXPECT_EQ(shown[1].title, "Hello");
  EXPECT_EQ(shown[2].title, "Help us improve");
  EXPECT_EQ(shown[2].text,
            "We noticed that you haven't used Pelmora for a long time. Take our survey for a "
            "chance to win an Amazon Gift Card.");
  // Every reminder in this run is posted at level 2.
  for (const auto& n : shown) EXPECT_EQ(n.level, 2);
  // The time of the last posted add-or-play reminder is stored, so here it is the 28-day one.
  EXPECT_EQ(r.f.store.get_string("last_time_add_play_notified", ""),
            pelmo::session::utc_time_text(installed + 28 * day));
}

TEST(InactivityReminders, AnAddAfterThreeHours) {
  reminder_fixture r;
  // An add at three hours means the one-day reminder never fires. Both later reminders count from
  // the add, so 7.1 days is still six minutes short of 7 days after it.
  r.put_time("last_time_torrent_added", 0.125);
  EXPECT_EQ(r.check_at(1.5), none);
  EXPECT_EQ(r.check_at(7.1), none);
  EXPECT_EQ(r.check_at(7.125), day7);
  EXPECT_EQ(r.check_at(28.1), none);
  EXPECT_EQ(r.check_at(28.125), day28);
}

TEST(InactivityReminders, PlayingMovesTheWindow) {
  reminder_fixture r;
  r.put_time("last_time_torrent_added", 0);
  EXPECT_EQ(r.check_at(7), day7);
  // A play at day 20 restarts the count: 26 is six days later and 27 is seven, and 48 is 28 days
  // after the play.
  r.put_time("last_time_played", 20);
  EXPECT_EQ(r.check_at(26), none);
  EXPECT_EQ(r.check_at(27), day7);
  EXPECT_EQ(r.check_at(47), none);
  EXPECT_EQ(r.check_at(48), day28);
}

TEST(InactivityReminders, OnlyOneReminderPerCheck) {
  reminder_fixture r;
  // At day 30 both the 28-day and the one-day reminders are due, but only the 28-day one is
  // posted. The one-day reminder waits for the next check.
  EXPECT_EQ(r.check_at(30), day28);
  EXPECT_EQ(r.check_at(31), day1);  // the one-day reminder was never shown
  EXPECT_EQ(r.check_at(32), none);
}

TEST(InactivityReminders, UnreadableTimes) {
  {
    reminder_fixture r;
    // An unparseable install time stops the check: nothing is posted, the error is logged, the
    // install time is reset to `now`, and each activity key is emptied. The test reads them with
    // default "x", so they hold an empty string rather than being absent.
    r.f.store.put_string("installation_time", "garbage");
    r.put_time("last_time_torrent_added", 0);
    r.put_time("last_time_add_play_notified", 0);
    const std::time_t now = installed + 40 * day;
    check_inactivity_reminders(now, r.f.store, r.platform, r.f.log);
    EXPECT_TRUE(r.notifier->notifications().empty());
    EXPECT_TRUE(r.f.sink->contains("Can't parse install time string - "));
    EXPECT_EQ(r.f.store.get_string("installation_time", ""), pelmo::session::utc_time_text(now));
    for (const char* key :
         {"last_time_played", "last_time_torrent_added", "last_time_add_play_notified",
          "last_time_torrent_add_after_install_notified"})
      EXPECT_EQ(r.f.store.get_string(key, "x"), "") << key;
  }
  reminder_fixture r;
  // Month 13 is rejected. The error is logged and the 7-day reminder still fires, 7 days after the
  // add at day 0.
  r.f.store.put_string("last_time_played", "2023-13-01T00:00:00");
  r.put_time("last_time_torrent_added", 0);
  EXPECT_EQ(r.check_at(7), day7);  // played counts as the installation time
  EXPECT_TRUE(r.f.sink->contains("Can't parse last time played string - "));
}

TEST(InactivityReminders, AnIdleUserGetsItAgainNextDay) {
  reminder_fixture r;
  // A queued answer counts as a failure. No notified time is stored and an error is logged, so the
  // same reminder is due again on the next check. Days 7, 8 and 9 each give the 7-day reminder
  // until one is shown, and day 10 then brings the one-day reminder, which was never recorded.
  r.notifier->set_answer(pelmo::platform::notify_result::queued);  // not shown at once
  EXPECT_EQ(r.check_at(1), day1);
  EXPECT_EQ(r.f.store.get_string("last_time_torrent_add_after_install_notified", ""), "");
  EXPECT_TRUE(r.f.sink->contains("Can't post notification about reminder to add torrent"));
  EXPECT_EQ(r.check_at(7), day7);
  EXPECT_TRUE(r.f.sink->contains(
      "Can't post notification about 7-day reminder to add torrent or play content"));
  EXPECT_EQ(r.check_at(8), day7);
  r.notifier->set_answer(pelmo::platform::notify_result::shown);
  EXPECT_EQ(r.check_at(9), day7);
  EXPECT_EQ(r.check_at(10), day1);
}

TEST(InactivityReminders, InstallationTimeAndParsing) {
  shell_test::store_fixture f;
  // The second call leaves the first stored time in place.
  ensure_installation_time(installed, f.store);
  ensure_installation_time(installed + day, f.store);
  EXPECT_EQ(f.store.get_string("installation_time", ""), "2023-11-14T22:13:20");
  // Only the exact `YYYY-MM-DDTHH:MM:SS` form parses. A space separator, missing seconds, a
  // trailing zone letter, an empty string and month zero are all rejected.
  const std::pair<const char*, bool> texts[] = {
      {"2023-11-14T22:13:20", true},
      {"2023-11-14 22:13:20", false},
      {"2023-11-14T22:13", false},
      {"2023-11-14T22:13:20Z", false},
      {"", false},
      {"2023-00-14T22:13:20", false},
  };
  for (const auto& [text, ok] : texts) {
    std::string error;
    const auto t = parse_utc_time_text(text, error);
    EXPECT_EQ(t.has_value(), ok) << text;
    if (ok) {
      // The parsed value matches the epoch seconds the fixture was built from.
      EXPECT_EQ(*t, installed);
    }
  }
}

}  // namespace

}  // namespace pelmo::app
