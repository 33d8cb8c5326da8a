#include "session/default_browser.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/eventually.hpp"

namespace pelmo::session {

namespace {

TEST(DefaultBrowser, MapsDesktopIds) {
  const std::pair<std::string, std::string> cases[] = {
      {"google-chrome.desktop", "Chrome"},
      {"firefox-esr.desktop", "FireFox"},
      {"org.mozilla.firefox.desktop", "FireFox"},
      {"microsoft-edge.desktop", "Edge"},
      {"opera.desktop", "Opera"},
      {"chromium.desktop", "chromium"},
      {"Google-Chrome.desktop", "Google-Chrome"},  // exact match only
      {"vivaldi-stable", "vivaldi-stable"},
      {"", ""},
      {"evil\r\nX-Header: 1", ""},
  };
  for (const auto& [id, name] : cases) EXPECT_EQ(browser_name_from_desktop_id(id), name) << id;
}

// The name once the question is answered; "?" when no answer came in time.
std::string answered_name() {
  std::optional<std::string> name;
  if (!loopback::eventually([&] { return (name = default_browser_name()).has_value(); }))
    return "?";
  return *name;
}

TEST(DefaultBrowser, AsksXdgSettingsOnceAndNeverOnTheCallersThread) {
  std::vector<std::vector<std::string>> calls;
  std::vector<std::thread::id> threads;
  std::string answer = "firefox-esr.desktop\n";
  bool succeed = true;
  set_browser_command_runner([&](const std::vector<std::string>& argv, std::string& output) {
    calls.push_back(argv);
    threads.push_back(std::this_thread::get_id());
    output = answer;
    return succeed;
  });
  EXPECT_EQ(answered_name(), "FireFox");
  EXPECT_EQ(default_browser_name(), "FireFox");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"xdg-settings", "get", "default-web-browser"}));
  EXPECT_NE(threads[0], std::this_thread::get_id());

  const struct {
    std::string answer;
    bool succeed;
    std::string expected;
  } cases[] = {
      {"  google-chrome.desktop \r\n", true, "Chrome"},
      {"chromium.desktop\nmore\n", true, "chromium"},
      {"", true, ""},
      {"firefox.desktop\n", false, ""},  // a failed query names no browser
  };
  for (const auto& c : cases) {
    answer = c.answer;
    succeed = c.succeed;
    set_browser_command_runner([&](const std::vector<std::string>&, std::string& output) {
      output = answer;
      return succeed;
    });
    EXPECT_EQ(answered_name(), c.expected) << c.answer;
  }
  set_browser_command_runner(nullptr);
}

// A desktop that answers `answer` once released, counting the questions.
struct held_desktop {
  std::promise<void> release;
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  explicit held_desktop(const std::string& answer) {
    set_browser_command_runner([calls = calls, released = release.get_future().share(), answer](
                                   const std::vector<std::string>&, std::string& output) {
      ++*calls;
      released.wait();
      output = answer;
      return true;
    });
  }
  ~held_desktop() { set_browser_command_runner(nullptr); }
};

// Asked once at start in the background: a report's user agent never waits.
TEST(DefaultBrowser, IsAskedInTheBackgroundWithoutWaiting) {
  held_desktop desktop("google-chrome.desktop\n");
  start_default_browser_query();
  EXPECT_EQ(default_browser_name(), std::nullopt);  // still being asked
  desktop.release.set_value();
  EXPECT_EQ(answered_name(), "Chrome");
  EXPECT_EQ(*desktop.calls, 1);
}

// Held while the program starts: nothing asks, and what awaits the answer runs
// once the question started after the hold is answered; without a hold it runs
// at once.
TEST(DefaultBrowser, AHeldQuestionIsAskedOnlyWhenStartedAndItsAnswerIsAwaited) {
  // Before the desktop: a test ended early runs what awaits the answer.
  std::atomic<int> known{0};
  std::optional<std::string> name_when_known;
  held_desktop desktop("opera.desktop\n");
  const auto& calls = *desktop.calls;
  hold_default_browser_query();
  EXPECT_EQ(default_browser_name(), std::nullopt);
  when_default_browser_known([&] {
    name_when_known = default_browser_name();
    ++known;
  });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(known, 0);

  start_default_browser_query();
  ASSERT_TRUE(loopback::eventually([&] { return calls == 1; }));
  EXPECT_EQ(known, 0);  // the desktop has not answered
  desktop.release.set_value();
  ASSERT_TRUE(loopback::eventually([&] { return known == 1; }));
  EXPECT_EQ(name_when_known, "Opera");
  EXPECT_EQ(calls, 1);

  bool at_once = false;
  when_default_browser_known([&] { at_once = true; });
  EXPECT_TRUE(at_once);
  set_browser_command_runner(nullptr);
  at_once = false;
  when_default_browser_known([&] { at_once = true; });
  EXPECT_TRUE(at_once);
}

}  // namespace

}  // namespace pelmo::session
