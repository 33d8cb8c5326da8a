/*
 * Tests how handle_tray_message routes tray icon events: balloon events keyed by a posted
 * notification's identifier, clicks on the icon, the context menu, balloon timeouts and
 * identifiers that are no longer known. Each test builds a tray_fixture that wires a
 * linux_platform to a recording notifier, a recording tray shell and a recording_target. Posting
 * through the platform yields the identifier the notifier handed out, and sending an event with
 * that identifier shows what the target was asked to do. The last test swaps the target's browser
 * call for the real opening path over a shell script and waits on a promise, because that failure
 * is only told once the script's exit status arrives.
 */
#include "app/tray_messages.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "app/tray_notifier.hpp"
#include "app/webui_opener.hpp"
#include "platform/linux_platform.hpp"
#include "tests/app/shell_test_support.hpp"

namespace pelmo::app {

namespace notification_kinds = pelmo::platform::notification_kinds;

namespace {

using strings = std::vector<std::string>;
// Packs the event into the low 16 bits and 42 into the bits above them, the icon identifier the
// notifier registers; for example event 0x0405 gives 0x2A0405.
constexpr std::intptr_t icon_event(std::uint32_t event) { return (42 << 16) | event; }

// Records each request as a string in calls, hands out the fixture's logger for any name, and
// reports the cursor at (10, 20), which the context-menu log line checks. When browser_works is
// false, the failure callback runs before open_url_in_default_browser returns.
struct recording_target : tray_message_target {
  std::shared_ptr<spdlog::logger> log;
  strings calls;
  bool browser_works = true;
  std::shared_ptr<spdlog::logger> logger(const std::string&) override { return log; }
  void show_webui() override { calls.push_back("show_webui"); }
  void open_url_in_default_browser(const std::string& url, const std::string& label,
                                   std::function<void()> failed) override {
    calls.push_back("open " + url + " " + label);
    if (!browser_works) failed();
  }
  void cursor_position(int& x, int& y) override {
    x = 10;
    y = 20;
  }
};

// Members are initialised in declaration order, so opener_command and f must stay above platform,
// which reads both. The constructor body runs after notifier exists and attaches it to the
// platform.
struct tray_fixture {
  explicit tray_fixture(std::string opener = "") : opener_command(std::move(opener)) {
    target.log = f.log;
    platform.attach_system_notifier(notifier, f.log);
  }
  std::string opener_command;
  shell_test::store_fixture f;
  pelmo::platform::linux_platform platform{pelmo::platform::linux_platform_options{
      "", "zenity", std::chrono::minutes(5), opener_command,
      [](const std::vector<std::string>&) { return true; }, f.folder.file("launch")}};
  std::shared_ptr<pelmo::platform::recording_notifier> notifier =
      std::make_shared<pelmo::platform::recording_notifier>(f.log);
  recording_tray_shell shell{f.log};
  recording_target target;
  // Posts a notification and gives its identifier.
  std::uint32_t post(int kind, const std::string& hash = "") {
    platform.show_notification(2, "t", "m", kind, hash, "", "");
    // The recording notifier keeps every notification, so the last one is the one just posted.
    return notifier->notifications().back().identifier;
  }
  void send(std::uint32_t message, std::uint32_t event) {
    // The message slot carries the icon's callback message or a balloon's identifier; the wparam
    // is always 0 here.
    handle_tray_message(target, platform, shell, message, 0, icon_event(event));
  }
};

struct click_case {
  const char* name;
  int kind;
  const char* hash;
  strings calls;
};

TEST(TrayMessages, BalloonClicksByKind) {
  const std::string survey = std::string("open ") + inactivity_survey_url + " inactivity_day_28";
  const click_case cases[] = {
      {"added with hash", notification_kinds::torrent_added, "ab", {"show_webui"}},
      {"added without hash", notification_kinds::torrent_added, "", {}},
      {"completed", notification_kinds::torrent_completed, "", {"show_webui"}},
      {"day 7", notification_kinds::inactivity_day_7, "", {"show_webui"}},
      {"day 28", notification_kinds::inactivity_day_28, "", {survey}},
      {"failed add", notification_kinds::failure_adding_torrent, "", {}},
  };
  // A fresh fixture per case keeps one case's notification count and recorded calls out of the
  // next.
  for (const auto& c : cases) {
    tray_fixture t;
    const std::uint32_t id = t.post(c.kind, c.hash);
    t.send(id, 0x0402);  // shown: nothing happens
    EXPECT_EQ(t.platform.notification_count(), 1u) << c.name;
    // This event both runs the kind's action and forgets the notification, so the count drops to
    // zero even where no action is recorded, as for an add without a hash or a failed add.
    t.send(id, 0x0405);
    EXPECT_EQ(t.target.calls, c.calls) << c.name;
    EXPECT_EQ(t.platform.notification_count(), 0u) << c.name;
  }
}

TEST(TrayMessages, ClicksMenuTimeoutAndUnknown) {
  tray_fixture t;
  // 0x8003 is the callback message the icon registers with; both of these events ask the target to
  // show the web UI.
  t.send(0x8003, 0x0202);
  t.send(0x8010, 0x0203);  // a click after a balloon arrives with its identifier
  EXPECT_EQ(t.target.calls, (strings{"show_webui", "show_webui"}));
  // This event opens the context menu, which the shell records with its single entry.
  t.send(0x8003, 0x007B);
  ASSERT_EQ(t.shell.menus().size(), 1u);
  EXPECT_EQ(t.shell.menus()[0], u"E&xit");
  EXPECT_TRUE(t.f.sink->contains("WM_CONTEXTMENU for WM_TRAY at point X 10 Y 20"));

  const std::uint32_t id = t.post(notification_kinds::torrent_completed);
  // This event forgets the notification without asking the target for anything.
  t.send(id, 0x0404);
  EXPECT_EQ(t.platform.notification_count(), 0u);
  t.send(id, 0x0405);  // forgotten: only logged
  EXPECT_TRUE(t.f.sink->contains("Can't find notification parameter " + std::to_string(id)));
  // Only the two clicks above reached the target; neither the dropped balloon nor the forgotten
  // click added a call.
  EXPECT_EQ(t.target.calls.size(), 2u);
}

TEST(TrayMessages, FailedSurveyIsReported) {
  tray_fixture t;
  shell_test::scoped_reporter slot;
  t.target.browser_works = false;
  const std::uint32_t id = t.post(notification_kinds::inactivity_day_28);
  // The stub's failure callback runs inside the click, and the click is then reported with the
  // event string checked below.
  t.send(id, 0x0405);
  EXPECT_EQ(t.platform.notification_count(), 0u);
  EXPECT_EQ(slot.reporter->ga_events(),
            std::vector<std::string>{"1 systemNotifications click inactivity_day_28 1"});
}

// The survey page through the real opening path: an "xdg-open" stand-in that
// starts and then fails is a failed launch (log line, notification, report) and
// a failed click, both told once the opener's exit status is in.
TEST(TrayMessages, SurveyOpenerThatFailsIsReportedWhenItAnswers) {
  loopback::temp_folder folder{"pelmo-survey"};
  const std::string opener = folder.file("xdg-open");
  // The script exits with status 4, which the critical log line below expects.
  std::ofstream(opener) << "#!/bin/sh\nexit 4\n";
  ::chmod(opener.c_str(), 0755);
  // Sends the click through the application's real opening path on the fixture's platform, and
  // wraps the failure callback so it also fulfils done, letting the test thread wait for it.
  struct opening_target : recording_target {
    pelmo::platform::linux_platform* platform = nullptr;
    std::promise<void> done;
    void open_url_in_default_browser(const std::string& url, const std::string& label,
                                     std::function<void()> failed) override {
      pelmo::app::open_url_in_default_browser(url, label, *platform, log, [this, failed] {
        failed();
        done.set_value();
      });
    }
  } target;  // outlives the platform, whose watcher calls it
  tray_fixture t(opener);
  shell_test::scoped_reporter slot;
  // These are set only now because the fixture is built after target.
  target.log = t.f.log;
  target.platform = &t.platform;
  const std::uint32_t id = t.post(notification_kinds::inactivity_day_28);
  handle_tray_message(target, t.platform, t.shell, id, 0, icon_event(0x0405));
  // Bounded so a launch whose failure is never told fails the test instead of hanging it.
  ASSERT_EQ(target.done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(
      t.f.sink->contains("[critical] Can't invoke browser for user interface - exit "
                         "status 4"));
  const auto shown = t.notifier->notifications();
  // The survey notification posted above, then the one raised by the failed launch.
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].title, "User Interface Failure");
  EXPECT_EQ(shown[1].text, "Can't launch default browser to present URL");
  EXPECT_EQ(shown[1].kind, notification_kinds::failure_invoke_browser_url);
  // The launch failure is reported before the click it came from.
  EXPECT_EQ(slot.reporter->ga_events(),
            (std::vector<std::string>{"0 browser_url launch inactivity_day_28 1",
                                      "1 systemNotifications click inactivity_day_28 1"}));
}

}  // namespace

}  // namespace pelmo::app
