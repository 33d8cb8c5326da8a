/*
 * Tests statistics_thread, the background loop that on each pass asks whether torrents are loaded,
 * runs the shared neo_stats_calculator, and sends its results through the reporter in the slot.
 * The fixture's statistics_sources count passes, return one default torrent status, read an atomic
 * clock that only the test advances, and pause 5 ms between passes. The tests cover an immediate
 * report followed by one per day, and failure events. They also cover idling while loading, a pass
 * that throws, destruction during a pass, and session_stats_report sums.
 */
#include "telemetry/statistics_thread.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>

#include "telemetry/reporter_slot.hpp"
#include "tests/support/memory_settings.hpp"
#include "tests/support/recording_reporter.hpp"
#include "tests/support/status_walk.hpp"
#include "tests/support/test_log_sink.hpp"

namespace pelmo::telemetry {

namespace {

using namespace std::chrono_literals;

std::shared_ptr<spdlog::logger> quiet_stats_log() {
  return std::make_shared<spdlog::logger>("stats-gen",
                                          std::make_shared<spdlog::sinks::null_sink_mt>());
}

using loopback::memory_settings;

class StatisticsThread : public ::testing::Test {
 protected:
  // The calculator writes into this fixture's settings, so tests can inspect what was stored.
  StatisticsThread() { calculator = std::make_shared<neo_stats_calculator>(settings, 46143949); }

  statistics_sources sources() {
    statistics_sources s;
    // Counts every pass and reports 3 pending; the loaded flag decides whether the pass
    // calculates.
    s.torrents_loaded = [this](std::int32_t& pending) {
      ++passes;
      pending = 3;
      return loaded.load();
    };
    // One default-constructed torrent status per pass.
    s.statuses = walk_of(std::vector<lt::torrent_status>(1));
    // Time moves only when a test adds to clock, which makes the once-per-day rule testable.
    s.now = [this] { return clock.load(); };
    s.pause = 5ms;
    return s;
  }
  // Waits until the thread has made `count` more passes.
  void wait_passes(int count) {
    // The target is relative to the passes made so far; an ASSERT in this void helper returns only
    // from the helper, but the failure still marks the test.
    const int target = passes + count;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (passes < target && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    ASSERT_GE(passes.load(), target);
  }

  memory_settings settings;
  std::shared_ptr<neo_stats_calculator> calculator;
  loopback::reporter_in_slot reporting;
  // Initialized after reporting, since members are built in declaration order.
  std::shared_ptr<loopback::recording_reporter> reporter = reporting.reporter;
  std::atomic<bool> loaded{true};
  std::atomic<std::int64_t> clock{1700000000};
  std::atomic<int> passes{0};
};

TEST_F(StatisticsThread, ReportsAtOnceThenOncePerDay) {
  statistics_thread thread(calculator, sources());
  thread.start(quiet_stats_log());
  // The first pass reports both seeding and torrent_seeding at once.
  ASSERT_TRUE(reporter->wait_for_events(2));
  auto events = reporter->events();
  EXPECT_EQ(events[0].name, "seeding");
  EXPECT_EQ(events[0].object["version"], 2);
  EXPECT_EQ(events[0].object["action"],
            analytics_action_prefix() + ".web_session.neo_stats_calculator.seeding.success");
  EXPECT_EQ(events[0].object["curts"], iso_time_text(1700000000));
  EXPECT_EQ(events[1].name, "torrent_seeding");
  EXPECT_EQ(reporter->events().at(0).id, nubel_id);

  // A calculation 30 s later sends nothing; one a day later sends both again.
  clock += 30;
  // Two more passes at +30 s calculate but send nothing, since less than a day has passed.
  wait_passes(2);
  EXPECT_EQ(reporter->events().size(), 2u);
  clock += 24 * 3600;
  ASSERT_TRUE(reporter->wait_for_events(4));
  // Trace: 1700000000 + 30 + 86400 is the clock at the second report.
  EXPECT_EQ(reporter->events()[2].object["curts"], iso_time_text(1700000000 + 30 + 24 * 3600));
  thread.stop();
}

TEST_F(StatisticsThread, FailuresAreReportedEachCalculation) {
  statistics_thread thread(calculator, sources());
  thread.start(quiet_stats_log());
  ASSERT_TRUE(reporter->wait_for_events(2));
  // The scorer is swapped after the first report; the next calculation, 30 s later, must send a
  // failure event.
  calculator->set_score_function([](const auto&, const auto&, const auto&, auto&) {
    return calculate_score_result::scorer_failed;
  });
  clock += 30;
  ASSERT_TRUE(reporter->wait_for_events(3));
  const auto failure = reporter->events()[2];
  EXPECT_EQ(failure.name, "neo_stats_calc_failure");
  EXPECT_EQ(failure.object["result"], 1);
  EXPECT_EQ(failure.object["action"],
            analytics_action_prefix() + ".web_session.neo_stats_calculator.neo_stats_calc_failure");
  thread.stop();
}

TEST_F(StatisticsThread, NothingWhileLoadingAndStopIsPrompt) {
  // While loading, passes run but nothing is calculated, reported or stored.
  loaded = false;
  statistics_thread thread(calculator, sources());
  thread.start(quiet_stats_log());
  wait_passes(3);
  thread.stop();
  thread.stop();  // "Not running"
  EXPECT_TRUE(reporter->events().empty());
  EXPECT_TRUE(settings.strs.empty());
}

TEST_F(StatisticsThread, FailingPassIsLoggedAndTheLoopGoesOn) {
  statistics_sources s = sources();
  std::atomic<int> throws{0};
  // Only the first statuses call throws, and the loop must log it and keep going.
  s.statuses = [&throws](const auto&) {
    if (throws++ == 0) throw std::runtime_error("history gone");
  };
  statistics_thread thread(calculator, s);
  thread.start(quiet_stats_log());
  // The failed pass counts as the calculation; the next one comes 30 s later.
  wait_passes(2);
  clock += 30;
  ASSERT_TRUE(reporter->wait_for_events(2));
  thread.stop();
}

// Destroying a running thread stops it and waits for the pass under way: once
// the destructor returns, no pass is running and none starts.
TEST_F(StatisticsThread, DestructionWaitsForThePassUnderWay) {
  auto sink = std::make_shared<test_log_sink>();
  auto log = std::make_shared<spdlog::logger>("stats-gen", sink);
  log->set_level(spdlog::level::debug);
  // Handshake: hold asks the next pass to block, held says it is blocking, release frees it, and
  // ended marks that the destructor has returned.
  std::atomic<bool> hold{false}, held{false}, release{false}, ended{false};
  std::atomic<int> after_end{0};
  statistics_sources s = sources();
  s.torrents_loaded = [&](std::int32_t& pending) {
    pending = 0;
    if (ended) ++after_end;
    // exchange clears hold, so only one pass blocks.
    if (hold.exchange(false)) {
      held = true;
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (!release && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    }
    ++passes;
    return true;
  };
  std::thread releaser;
  {
    statistics_thread thread(calculator, s);
    thread.start(log);
    hold = true;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!held && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(held);
    // The held pass goes on only once the destructor is stopping the thread.
    releaser = std::thread([&] {
      // The pass is released only when the destructor logs that it is waiting, so the destructor
      // must wait for it.
      sink->wait_for("Waiting to stop", 20s);
      release = true;
    });
  }
  // Read right after the destructor returns; unchanged passes and a zero after_end show that no
  // pass ran afterwards.
  const int passes_at_end = passes;
  ended = true;
  releaser.join();
  EXPECT_TRUE(release);
  EXPECT_TRUE(sink->contains("Stopped"));
  // The held pass was counted before the destructor returned.
  EXPECT_GE(passes_at_end, 1);
  EXPECT_EQ(passes.load(), passes_at_end);
  EXPECT_EQ(after_end.load(), 0);
}

TEST(SessionStatsReport, SumsAndZeros) {
  // With no torrents, the sums are 0.
  EXPECT_EQ(session_stats_report({}, "")["upload_bytes"], 0);
  std::vector<lt::torrent_status> statuses(2);
  statuses[0].total_upload = 10;
  statuses[1].total_upload = 5;
  statuses[0].num_peers = 3;
  statuses[1].num_seeds = 2;
  statuses[0].seeding_duration = std::chrono::seconds(0);
  statuses[1].seeding_duration = std::chrono::seconds(7);
  const auto report = session_stats_report(walk_of(statuses), "run");
  // Uploads of 10 and 5 sum to 15.
  EXPECT_EQ(report["upload_bytes"], 15);
  EXPECT_EQ(report["num_peers"], 3);
  EXPECT_EQ(report["num_seeds"], 2);
  EXPECT_EQ(report["seeding_duration_seconds"], 7);
  // The caller's run id is passed through unchanged.
  EXPECT_EQ(report["installerRunID"], "run");
  EXPECT_EQ(report["version"], 2);
  EXPECT_EQ(report["action"],
            analytics_action_prefix() + ".web_session.neo2_analytics.report_session_stats");
}

}  // namespace

}  // namespace pelmo::telemetry
