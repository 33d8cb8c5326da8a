/*
 * Tests system_tray_notifier over a recording tray shell and a fake timer: icon registration, how
 * balloon titles, texts and tooltips are prefixed and cut, and the queue that holds balloons while
 * the idle probe says the user is away. The notifier reads the fixture's idle member through a
 * lambda, so a test changes idle and then fires timer->tick by hand to drive the queue. Balloons
 * are read back from the shell's recorded modify calls that carry the info flag.
 */
#include "app/tray_notifier.hpp"

#include <gtest/gtest.h>

#include "session/utf_text.hpp"
#include "tests/support/test_log_sink.hpp"

namespace pelmo::app {

namespace {

using namespace std::chrono_literals;

// Counts starts and stops and keeps the interval and callback of the last start. start returns
// start_works, so a timer that can't start can be simulated. stop clears tick, so calling tick
// after a stop throws std::bad_function_call.
class fake_timer : public tray_timer {
 public:
  bool start(std::chrono::milliseconds interval, std::function<void()> t) override {
    ++starts;
    last_interval = interval;
    tick = std::move(t);
    return start_works;
  }
  bool stop() override {
    ++stops;
    tick = nullptr;
    return true;
  }
  int starts = 0;
  int stops = 0;
  bool start_works = true;
  std::chrono::milliseconds last_interval{0};
  std::function<void()> tick;
};

struct notifier_fixture {
  std::shared_ptr<test_log_sink> sink = std::make_shared<test_log_sink>();
  // Built by an immediately invoked lambda at trace level so every message reaches sink; sink is
  // declared above and so already exists.
  std::shared_ptr<spdlog::logger> log = [this] {
    auto l = std::make_shared<spdlog::logger>("system_notifier", sink);
    l->set_level(spdlog::level::trace);
    return l;
  }();
  std::shared_ptr<recording_tray_shell> shell = std::make_shared<recording_tray_shell>(log);
  std::shared_ptr<fake_timer> timer = std::make_shared<fake_timer>();
  std::chrono::milliseconds idle{0};
  // Declared last so shell, timer, idle and log exist before it is built; the idle probe always
  // returns an engaged optional.
  system_tray_notifier notifier{shell, timer, [this] { return std::optional(idle); }, log,
                                u"Pelmora"};

  // Every test starts with the icon shown, so the shell already holds the add and set_version
  // calls.
  notifier_fixture() { EXPECT_TRUE(notifier.show_icon()); }
  // Titles and texts of the balloons shown so far.
  std::vector<std::pair<std::u16string, std::u16string>> balloons() {
    std::vector<std::pair<std::u16string, std::u16string>> out;
    for (const auto& c : shell->calls())
      if (c.operation == tray_op::modify && (c.data.flags & tray_flags::info))
        out.emplace_back(c.data.info_title, c.data.info);
    return out;
  }
};

TEST(TrayNotifier, AddsTheIconOnce) {
  notifier_fixture t;
  // A second show_icon is refused and adds no shell call, so the count stays at two.
  EXPECT_FALSE(t.notifier.show_icon());
  const auto calls = t.shell->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].operation, tray_op::add);
  EXPECT_EQ(calls[0].data.flags, 0x87u);
  EXPECT_EQ(calls[0].data.callback_message, 0x8003u);
  EXPECT_EQ(calls[0].data.icon_id, 42u);
  EXPECT_EQ(calls[0].data.tip, u"Pelmora");
  EXPECT_EQ(calls[1].operation, tray_op::set_version);
  EXPECT_EQ(calls[1].data.version, 4u);
}

struct text_case {
  const char* name;
  int level;
  int kind;
  std::u16string title;
  std::u16string text;
  std::u16string shown_title;
  std::u16string shown_text;
};

TEST(TrayNotifier, TitlesMessagesAndPrefixes) {
  const std::u16string t70(70, u't');
  const std::u16string m125(125, u'm');
  const std::u16string m126(126, u'm');
  // Titles are held to 63 units: 70 't's become 62 plus an ellipsis, and with the level-0 code
  // prefix "(14) " (5 units) only 57 remain before the ellipsis. Texts keep 125 units, and 126
  // become 124 plus an ellipsis. An empty text is shown as one space, and only level 0 gets the
  // prefix.
  const text_case cases[] = {
      {"code prefix", 0, 7, u"User Interface Failure", u"x", u"(7) User Interface Failure", u"x"},
      {"no prefix", 2, 7, u"User Interface Failure", u"x", u"User Interface Failure", u"x"},
      {"long title", 2, 1, t70, u"x", std::u16string(62, u't') + u"\u2026", u"x"},
      {"long title with prefix", 0, 14, t70, u"x", u"(14) " + std::u16string(57, u't') + u"\u2026",
       u"x"},
      {"125 kept", 2, 1, u"a", m125, u"a", m125},
      {"126 cut", 2, 1, u"a", m126, u"a", std::u16string(124, u'm') + u"\u2026"},
      {"empty message", 2, 1, u"a", u"", u"a", u" "},
  };
  for (const auto& c : cases) {
    notifier_fixture t;
    EXPECT_EQ(t.notifier.notify(c.level, pelmo::session::wide_to_utf8(c.title),
                                pelmo::session::wide_to_utf8(c.text), c.kind, 0x8003),
              pelmo::platform::notify_result::shown)
        << c.name;
    const auto shown = t.balloons();
    ASSERT_EQ(shown.size(), 1u) << c.name;
    EXPECT_EQ(shown[0].first, c.shown_title) << c.name;
    EXPECT_EQ(shown[0].second, c.shown_text) << c.name;
    EXPECT_LE(shown[0].first.size(), 63u) << c.name;
  }
  notifier_fixture t;
  t.notifier.notify(2, pelmo::session::wide_to_utf8(t70), "x", 1, 0x8003);
  // The log line keeps the title as it was before truncation.
  EXPECT_TRUE(t.sink->contains("Truncated notification title - original '" + std::string(70, 't')));
}

TEST(TrayNotifier, BalloonTakesItsIdentifierAsMessage) {
  notifier_fixture t;
  EXPECT_EQ(t.notifier.notify(2, "a", "b", 1, 0x8010), pelmo::platform::notify_result::shown);
  const auto calls = t.shell->calls();
  ASSERT_EQ(calls.size(), 4u);
  // After the two registration calls, one call sets the callback message to the balloon's
  // identifier, then the balloon itself goes out carrying the same message.
  EXPECT_EQ(calls[2].data.flags, 0x01u);
  EXPECT_EQ(calls[2].data.callback_message, 0x8010u);
  EXPECT_EQ(calls[3].data.flags, 0x97u);
  EXPECT_EQ(calls[3].data.info_flags, 4u);
  EXPECT_EQ(calls[3].data.timeout_ms, 10000u);
  EXPECT_EQ(calls[3].data.callback_message, 0x8010u);
}

TEST(TrayNotifier, QueuesWhileTheUserIsAway) {
  notifier_fixture t;
  t.idle = 40s;
  // An idle time of 40 s counts as away, so each notification is queued; the timer is started once
  // for all three, polling every 5000 ms.
  EXPECT_EQ(t.notifier.notify(2, "one", "1", 1, 0x8003), pelmo::platform::notify_result::queued);
  EXPECT_EQ(t.notifier.notify(2, "two", "2", 1, 0x8003), pelmo::platform::notify_result::queued);
  EXPECT_EQ(t.notifier.notify(2, "three", "3", 1, 0x8003), pelmo::platform::notify_result::queued);
  EXPECT_EQ(t.timer->starts, 1);
  EXPECT_EQ(t.timer->last_interval, 5000ms);
  EXPECT_EQ(t.notifier.queued(), 3u);
  EXPECT_TRUE(t.balloons().empty());

  t.timer->tick();  // still away: nothing
  EXPECT_EQ(t.notifier.queued(), 3u);
  t.idle = 1s;
  // Once back, a single tick shows the whole queue in posting order and stops the timer.
  t.timer->tick();
  const auto shown = t.balloons();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].first, u"one");
  EXPECT_EQ(shown[2].first, u"three");
  EXPECT_EQ(t.timer->stops, 1);
  EXPECT_EQ(t.notifier.queued(), 0u);
}

TEST(TrayNotifier, FailedBalloonStaysQueued) {
  notifier_fixture t;
  t.idle = 40s;
  t.notifier.notify(2, "one", "1", 1, 0x8003);
  t.idle = 0s;
  // The shell fails its next call, so this tick's balloon stays queued and the failure is logged;
  // the following tick shows it.
  t.shell->fail_next(1);
  t.timer->tick();
  EXPECT_EQ(t.notifier.queued(), 1u);
  EXPECT_TRUE(t.sink->contains("Can't generate notification - 1"));
  t.timer->tick();
  EXPECT_EQ(t.notifier.queued(), 0u);
}

TEST(TrayNotifier, TheQueueIsBounded) {
  notifier_fixture t;
  t.idle = 40s;
  // Five more than the bound are posted; the five oldest are dropped, so n5 is the first one
  // shown.
  for (std::size_t i = 0; i < system_tray_notifier::max_queued + 5; ++i)
    t.notifier.notify(2, "n" + std::to_string(i), "x", 1, 0x8003);
  EXPECT_EQ(t.notifier.queued(), system_tray_notifier::max_queued);
  t.idle = 0s;
  t.timer->tick();
  EXPECT_EQ(t.balloons().front().first, u"n5");  // the oldest went first
}

TEST(TrayNotifier, WithoutATimerTheBalloonShowsAtOnce) {
  notifier_fixture t;
  t.idle = 40s;
  // With a timer that can't start, the balloon shows at once even though the user is away.
  t.timer->start_works = false;
  EXPECT_EQ(t.notifier.notify(2, "a", "b", 1, 0x8003), pelmo::platform::notify_result::shown);
  EXPECT_EQ(t.notifier.queued(), 0u);
}

TEST(TrayNotifier, DetachedNotifierDropsNotifications) {
  notifier_fixture t;
  EXPECT_TRUE(t.notifier.remove_icon());
  t.idle = 40s;
  // After remove_icon, notify refuses, the timer is never started, and set_tooltip gives 1, the
  // same result as a failing shell call.
  EXPECT_EQ(t.notifier.notify(2, "a", "b", 1, 0x8003), pelmo::platform::notify_result::refused);
  EXPECT_EQ(t.timer->starts, 0);
  EXPECT_EQ(t.shell->calls().back().operation, tray_op::remove);
  EXPECT_EQ(t.notifier.set_tooltip("x"), 1);
}

TEST(TrayNotifier, TheShellKeepsOnlyItsLastCalls) {
  recording_tray_shell shell(nullptr);
  // Ten more calls than are kept, so the oldest kept call is the one with tip "10".
  const std::size_t made = recording_tray_shell::kept_calls + 10;
  for (std::size_t i = 0; i < made; ++i) {
    tray_icon_data data;
    data.tip = pelmo::session::utf8_to_wide(std::to_string(i));
    shell.call(tray_op::modify, data);
  }
  const auto calls = shell.calls();
  ASSERT_EQ(calls.size(), recording_tray_shell::kept_calls);
  EXPECT_EQ(calls.front().data.tip, u"10");
  EXPECT_EQ(calls.back().data.tip, pelmo::session::utf8_to_wide(std::to_string(made - 1)));
}

TEST(TrayNotifier, Tooltip) {
  notifier_fixture t;
  // set_tooltip gives 0 when the tip is set, 2 when it was cut to 127 units and 1 when the shell
  // call fails.
  EXPECT_EQ(t.notifier.set_tooltip("Pelmora 1"), 0);
  EXPECT_EQ(t.shell->calls().back().data.flags, 0x84u);
  EXPECT_EQ(t.notifier.set_tooltip(std::string(200, 'x')), 2);
  EXPECT_EQ(t.shell->calls().back().data.tip, std::u16string(127, u'x'));
  t.shell->fail_next(1);
  EXPECT_EQ(t.notifier.set_tooltip("y"), 1);
}

}  // namespace

}  // namespace pelmo::app
