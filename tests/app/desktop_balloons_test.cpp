// The tray's balloons on a desktop: "notify-send" stand-ins on PATH that close,
// click, fail or hang; the outcome travels through a real main loop to the tray
// message handler, which frees the record and runs the click's action.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "app/tray_messages.hpp"
#include "app/tray_notifier.hpp"
#include "platform/linux_platform.hpp"
#include "platform/main_loop.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/test_log_sink.hpp"

namespace pelmo::app {

namespace {

using namespace std::chrono_literals;

struct counting_target : tray_message_target {
  std::shared_ptr<spdlog::logger> log;
  std::atomic<int> webui_opened{0};
  std::shared_ptr<spdlog::logger> logger(const std::string&) override { return log; }
  void show_webui() override { ++webui_opened; }
  void open_url_in_default_browser(const std::string&, const std::string&,
                                   std::function<void()>) override {}
  void cursor_position(int& x, int& y) override { x = y = 0; }
};

// `script` is the body of the stand-in "notify-send".
class DesktopBalloons : public ::testing::Test {
 protected:
  void install(const std::string& name, const std::string& script) {
    const std::string path = folder.file(name);
    std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
    ::chmod(path.c_str(), 0755);
  }

  // Everything from the platform to the main loop, as the program wires it.
  struct shell {
    shell(DesktopBalloons& t, pelmo::platform::desktop_balloon_options options)
        : loop([this](std::uint32_t msg, std::uintptr_t wparam, std::intptr_t lparam) {
            if (msg >= 0x8003 && msg <= 0x8000 + 1003)
              handle_tray_message(target, platform, *tray_shell, msg, wparam, lparam);
            return std::intptr_t{0};
          }) {
      target.log = t.log;
      pelmo::platform::main_loop* l = &loop;
      balloons = std::make_shared<pelmo::platform::desktop_balloons>(
          options,
          [this, l](std::uint32_t id, pelmo::platform::balloon_outcome outcome) {
            {
              std::lock_guard<std::mutex> lock(outcomes_mutex);
              outcomes.push_back(outcome);
            }
            l->post(id, 0, balloon_event(outcome));
          },
          t.log);
      tray_shell = std::make_shared<recording_tray_shell>(t.log, balloons);
      auto tray = std::make_shared<system_tray_notifier>(
          tray_shell, std::make_shared<main_loop_tray_timer>(loop),
          [b = balloons] { return b->idle_time(); }, t.log, u"Pelmora");
      tray->show_icon();
      platform.attach_system_notifier(tray, t.log);
    }
    ~shell() {
      platform.detach_system_notifier();
      loop.quit(0);
      tray_shell.reset();
      balloons.reset();
    }
    // Runs the loop on this thread, the main thread, as the program does, while
    // `drive` runs on a thread of its own; until `drive` returns.
    void run(const std::function<void()>& drive) {
      std::thread driver([&] {
        drive();
        loop.quit(0);
      });
      loop.run();
      driver.join();
    }
    // Waits until the platform holds at most `left` records; false after `deadline`.
    bool records_freed(std::chrono::seconds deadline, std::size_t left = 0) {
      const auto until = std::chrono::steady_clock::now() + deadline;
      while (platform.notification_count() > left) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
      }
      return true;
    }

    // How each balloon ended, as the desktop answered (a background thread writes).
    std::vector<pelmo::platform::balloon_outcome> ended() {
      std::lock_guard<std::mutex> lock(outcomes_mutex);
      return outcomes;
    }

    std::mutex outcomes_mutex;
    std::vector<pelmo::platform::balloon_outcome> outcomes;
    counting_target target;
    pelmo::platform::linux_platform platform{pelmo::platform::linux_platform_options{
        "", "zenity", std::chrono::minutes(5), "",
        [](const std::vector<std::string>&) { return true; }, ""}};
    pelmo::platform::main_loop loop;
    std::shared_ptr<pelmo::platform::desktop_balloons> balloons;
    std::shared_ptr<recording_tray_shell> tray_shell;
  };

  loopback::temp_folder folder{"pelmo-balloons"};
  scoped_env path{"PATH", (folder.path().string() + ":" + std::getenv("PATH")).c_str()};
  scoped_env display{"DISPLAY", ":98"};
  scoped_env wayland{"WAYLAND_DISPLAY", nullptr};
  std::shared_ptr<test_log_sink> sink = std::make_shared<test_log_sink>();
  std::shared_ptr<spdlog::logger> log = [this] {
    auto l = std::make_shared<spdlog::logger>("system_notifier", sink);
    l->set_level(spdlog::level::debug);
    return l;
  }();
};

TEST_F(DesktopBalloons, ManyBalloonsAreAllShownAndFreed) {
  const std::string calls = folder.file("calls");
  install("notify-send", "echo \"$*\" >> '" + calls + "'");
  install("xprintidle", "echo 0");
  pelmo::platform::desktop_balloon_options options;
  options.max_waiting = 2000;
  {
    shell s(*this, options);
    s.run([&] {
      for (int i = 0; i < 1100; ++i) {
        // More than 1001 at once would be more than the identifiers: a burst waits
        // for the desktop to answer the earlier ones.
        if (s.platform.notification_count() > 500) {
          ASSERT_TRUE(s.records_freed(120s, 100)) << i;
        }
        ASSERT_TRUE(s.platform.show_notification(2, "Torrent Added", "t" + std::to_string(i),
                                                 pelmo::platform::notification_kinds::torrent_added,
                                                 "", "", ""))
            << i;
      }
      EXPECT_TRUE(s.records_freed(120s)) << s.platform.notification_count();
    });
    EXPECT_EQ(s.target.webui_opened, 0);
  }
  std::ifstream in(calls);
  std::string line;
  int count = 0;
  bool first_seen = false;
  while (std::getline(in, line)) {
    ++count;
    first_seen = first_seen ||
                 line == "--app-name=Pelmora --wait -A default=Open -t 10000 -- Torrent Added t0";
  }
  EXPECT_EQ(count, 1100);
  EXPECT_TRUE(first_seen);
}

TEST_F(DesktopBalloons, AClickOpensTheWebUiAndFailuresAndHangsFreeTheirRecords) {
  struct row {
    const char* name;
    std::string script;
    int opened;
    pelmo::platform::balloon_outcome outcome;
    // Only the hanging run is cut short: a loaded machine may take a while to
    // start the others, whose answer must arrive.
    std::chrono::milliseconds longest_run;
  };
  const row rows[] = {
      {"click", "echo default", 1, pelmo::platform::balloon_outcome::clicked, 60s},
      {"close", "exit 0", 0, pelmo::platform::balloon_outcome::closed, 60s},
      {"failure", "exit 1", 0, pelmo::platform::balloon_outcome::failed, 60s},
      {"hang", "sleep 30", 0, pelmo::platform::balloon_outcome::closed, 300ms},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    install("notify-send", r.script);
    pelmo::platform::desktop_balloon_options options;
    options.longest_run = r.longest_run;
    shell s(*this, options);
    s.run([&] {
      EXPECT_TRUE(s.platform.show_notification(
          2, "Torrent Ready to Play", "x", pelmo::platform::notification_kinds::torrent_completed,
          "", "", ""));
      EXPECT_TRUE(s.records_freed(90s));
    });
    EXPECT_EQ(s.target.webui_opened, r.opened);
    EXPECT_EQ(s.ended(), std::vector<pelmo::platform::balloon_outcome>{r.outcome});
  }
}

TEST_F(DesktopBalloons, AHangingDesktopDoesNotHoldShutdown) {
  // The run would last an hour: it is killed when its owner goes.
  install("notify-send", "touch '" + folder.file("started") + "'; sleep 3600");
  shell s(*this, pelmo::platform::desktop_balloon_options{});
  s.run([&] {
    EXPECT_TRUE(s.platform.show_notification(2, "a", "b", 1, "", "", ""));
    for (int i = 0; i < 3000 && !std::ifstream(folder.file("started")); ++i)
      std::this_thread::sleep_for(10ms);
  });
}

TEST_F(DesktopBalloons, ANotificationRightAfterAnIdleProbeIsShown) {
  // One balloon thread beside the idle probe. The probe starts its pause while a
  // balloon is on screen, so the balloon thread waits again after it: a wake-up
  // for the next balloon must still reach the balloon thread.
  const std::string gate = folder.file("gate");
  install("notify-send", "while [ ! -e '" + gate + "' ]; do sleep 0.02; done");
  pelmo::platform::desktop_balloon_options options;
  options.max_running = 1;
  std::mutex mutex;
  std::condition_variable ended;
  std::vector<std::uint32_t> outcomes;
  pelmo::platform::desktop_balloons balloons(
      options,
      [&](std::uint32_t id, pelmo::platform::balloon_outcome) {
        std::lock_guard<std::mutex> lock(mutex);
        outcomes.push_back(id);
        ended.notify_all();
      },
      log);
  const auto shown = [&](std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return ended.wait_for(lock, 60s, [&] { return outcomes.size() >= count; });
  };
  for (std::uint32_t round = 1; round <= 5; ++round) {
    SCOPED_TRACE(round);
    std::filesystem::remove(gate);
    ASSERT_TRUE(balloons.show(2 * round, "Torrent Added", "on screen"));
    install("xprintidle", "echo " + std::to_string(round));
    // The probe has answered this round's idle time: it is now in its pause.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (balloons.idle_time() != std::chrono::milliseconds(round)) {
      ASSERT_LT(std::chrono::steady_clock::now(), until);
      std::this_thread::sleep_for(5ms);
    }
    std::ofstream(gate).put('x');
    ASSERT_TRUE(shown(2 * round - 1));
    ASSERT_TRUE(balloons.show(2 * round + 1, "Torrent Ready to Play", "next"));
    ASSERT_TRUE(shown(2 * round));
  }
}

TEST_F(DesktopBalloons, EachNotificationIsLoggedShownOrNot) {
  const std::string calls = folder.file("calls");
  install("notify-send", "echo \"$*\" >> '" + calls + "'");
  install("xprintidle", "echo 0");
  shell s(*this, pelmo::platform::desktop_balloon_options{});
  s.run([&] {
    // A torrent added, then finished, while the user is at the desktop.
    const std::string hash(40, 'a');
    EXPECT_TRUE(s.platform.show_notification(2, "Torrent Added", "film.mkv",
                                             pelmo::platform::notification_kinds::torrent_added,
                                             hash, "", ""));
    EXPECT_TRUE(s.platform.show_notification(2, "Torrent Ready to Play", "film.mkv",
                                             pelmo::platform::notification_kinds::torrent_completed,
                                             hash, "", ""));
    ASSERT_TRUE(s.records_freed(90s));
    // One removed while the user is away waits for the user's return.
    install("xprintidle", "echo 600000");
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (s.balloons->idle_time() != std::chrono::milliseconds(600000)) {
      ASSERT_LT(std::chrono::steady_clock::now(), until);
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(s.platform.show_notification(2, "Torrent Removed", "film.mkv",
                                              pelmo::platform::notification_kinds::torrent_removed,
                                              "", "", ""));
  });

  std::vector<std::string> shown;
  std::ifstream in(calls);
  for (std::string line; std::getline(in, line);) shown.push_back(line.substr(line.find("-- ")));
  // The desktop may run the two side by side.
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, (std::vector<std::string>{"-- Torrent Added film.mkv",
                                             "-- Torrent Ready to Play film.mkv"}));
  std::vector<std::string> logged;
  for (const auto& line : sink->lines())
    if (line.rfind("[system_notifier] [info] notification ", 0) == 0) logged.push_back(line);
  EXPECT_EQ(logged,
            (std::vector<std::string>{
                "[system_notifier] [info] notification 32771 (torrent_added): Torrent Added - "
                "film.mkv",
                "[system_notifier] [info] notification 32772 (torrent_completed): Torrent Ready "
                "to Play - film.mkv",
                "[system_notifier] [info] notification 32773 (torrent_removed): Torrent Removed - "
                "film.mkv"}));
}

TEST_F(DesktopBalloons, WithoutADesktopNothingIsRecordedButEachIsLogged) {
  install("notify-send", "exit 0");
  scoped_env no_display{"DISPLAY", nullptr};
  shell s(*this, pelmo::platform::desktop_balloon_options{});
  EXPECT_FALSE(s.platform.show_notification(2, "Torrent Ready to Play", "film.mkv",
                                            pelmo::platform::notification_kinds::torrent_completed,
                                            "", "", ""));
  EXPECT_FALSE(s.platform.show_notification(
      2, "User Interface Failure", "no browser",
      pelmo::platform::notification_kinds::failure_invoke_browser_ui, "", "", ""));
  EXPECT_EQ(s.platform.notification_count(), 0u);
  int said = 0;
  std::vector<std::string> logged;
  for (const auto& line : sink->lines()) {
    if (line.find("No desktop session to show notifications in") != std::string::npos) ++said;
    // Each one is still in the log, with its kind, title and text.
    if (line.rfind("[system_notifier] [info] notification ", 0) == 0)
      logged.push_back(line.substr(line.find('(')));
  }
  EXPECT_EQ(said, 1);
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "(torrent_completed): Torrent Ready to Play - film.mkv",
                        "(failure_invoke_browser_ui): User Interface Failure - no browser"}));
}

}  // namespace

}  // namespace pelmo::app
