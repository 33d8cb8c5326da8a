#include "telemetry/statistics_thread.hpp"

#include <atomic>
#include <condition_variable>
#include <map>

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>

#include "telemetry/reporter_slot.hpp"

namespace {

using namespace std::chrono_literals;

std::shared_ptr<spdlog::logger> quiet_log() {
  return std::make_shared<spdlog::logger>("stats-gen",
                                          std::make_shared<spdlog::sinks::null_sink_mt>());
}

// Records report events; other operations do nothing.
class recording_reporter final : public analytics_reporter {
 public:
  void report_event(const std::string& name, const nlohmann::json& object, int id) override {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back({name, object});
    ids.push_back(id);
    changed.notify_all();
  }
  bool report_metrics(const nlohmann::json&, int, std::function<void(bool)>) override {
    return false;
  }
  void report_ga_event(bool, const std::string&, const std::string&, const std::string&,
                       bool) override {}
  void report_cfu() override {}
  void configure_periodic_report(int) override {}
  std::string local_id() override { return {}; }
  void flush() override {}
  bool wait_for_pending(int) override { return true; }
  void stop() override {}

  bool wait_for(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return events.size() >= count; });
  }
  std::vector<std::pair<std::string, nlohmann::json>> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  std::vector<int> ids;
};

class memory_settings final : public libtorrent::save_settings_interface {
 public:
  void save(libtorrent::error_code&) override {}
  void set_int(const char* key, std::int64_t value) override {
    std::lock_guard<std::mutex> lock(mutex);
    ints[key] = value;
  }
  void set_str(const char* key, std::string value) override {
    std::lock_guard<std::mutex> lock(mutex);
    strs[key] = std::move(value);
  }
  std::int64_t get_int(const char* key, std::int64_t def) const override {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = ints.find(key);
    return it == ints.end() ? def : it->second;
  }
  std::string get_str(const char* key, const char* def) const override {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = strs.find(key);
    return it == strs.end() ? def : it->second;
  }
  mutable std::mutex mutex;
  std::map<std::string, std::int64_t> ints;
  std::map<std::string, std::string> strs;
};

class StatisticsThread : public ::testing::Test {
 protected:
  StatisticsThread() {
    calculator = std::make_shared<neo_stats_calculator>(settings, 46143949);
    reporter = std::make_shared<recording_reporter>();
    set_current_analytics_reporter(reporter);
  }
  ~StatisticsThread() override { set_current_analytics_reporter(nullptr); }

  statistics_sources sources() {
    statistics_sources s;
    s.torrents_loaded = [this](std::int32_t& pending) {
      ++passes;
      pending = 3;
      return loaded.load();
    };
    s.statuses = [] { return std::vector<lt::torrent_status>(1); };
    s.now = [this] { return clock.load(); };
    s.pause = 5ms;
    return s;
  }
  // Waits until the thread has made `count` more passes.
  void wait_passes(int count) {
    const int target = passes + count;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (passes < target && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    ASSERT_GE(passes.load(), target);
  }

  memory_settings settings;
  std::shared_ptr<neo_stats_calculator> calculator;
  std::shared_ptr<recording_reporter> reporter;
  std::atomic<bool> loaded{true};
  std::atomic<std::int64_t> clock{1700000000};
  std::atomic<int> passes{0};
};

TEST_F(StatisticsThread, ReportsAtOnceThenOncePerDay) {
  statistics_thread thread(calculator, sources());
  thread.start(quiet_log());
  ASSERT_TRUE(reporter->wait_for(2));
  auto events = reporter->snapshot();
  EXPECT_EQ(events[0].first, "seeding");
  EXPECT_EQ(events[0].second["version"], 2);
  EXPECT_EQ(events[0].second["action"],
            analytics_action_prefix() + ".web_session.neo_stats_calculator.seeding.success");
  EXPECT_EQ(events[0].second["curts"], iso_time_text(1700000000));
  EXPECT_EQ(events[1].first, "torrent_seeding");
  EXPECT_EQ(reporter->ids.at(0), nubel_id);

  // A calculation 30 s later sends nothing; one a day later sends both again.
  clock += 30;
  wait_passes(2);
  EXPECT_EQ(reporter->snapshot().size(), 2u);
  clock += 24 * 3600;
  ASSERT_TRUE(reporter->wait_for(4));
  EXPECT_EQ(reporter->snapshot()[2].second["curts"], iso_time_text(1700000000 + 30 + 24 * 3600));
  thread.stop();
}

TEST_F(StatisticsThread, FailuresAreReportedEachCalculation) {
  statistics_thread thread(calculator, sources());
  thread.start(quiet_log());
  ASSERT_TRUE(reporter->wait_for(2));
  calculator->set_score_function([](const auto&, const auto&, const auto&, auto&) { return 1; });
  clock += 30;
  ASSERT_TRUE(reporter->wait_for(3));
  const auto failure = reporter->snapshot()[2];
  EXPECT_EQ(failure.first, "neo_stats_calc_failure");
  EXPECT_EQ(failure.second["result"], 1);
  EXPECT_EQ(failure.second["action"],
            analytics_action_prefix() + ".web_session.neo_stats_calculator.neo_stats_calc_failure");
  thread.stop();
}

TEST_F(StatisticsThread, NothingWhileLoadingAndStopIsPrompt) {
  loaded = false;
  statistics_thread thread(calculator, sources());
  thread.start(quiet_log());
  wait_passes(3);
  thread.stop();
  thread.stop();  // "Not running"
  EXPECT_TRUE(reporter->snapshot().empty());
  EXPECT_TRUE(settings.strs.empty());
}

TEST_F(StatisticsThread, FailingPassIsLoggedAndTheLoopGoesOn) {
  statistics_sources s = sources();
  std::atomic<int> throws{0};
  s.statuses = [&throws]() -> std::vector<lt::torrent_status> {
    if (throws++ == 0) throw std::runtime_error("history gone");
    return {};
  };
  statistics_thread thread(calculator, s);
  thread.start(quiet_log());
  // The failed pass counts as the calculation; the next one comes 30 s later.
  wait_passes(2);
  clock += 30;
  ASSERT_TRUE(reporter->wait_for(2));
  thread.stop();
}

TEST_F(StatisticsThread, DestructionJoinsAStartedThread) {
  {
    statistics_thread thread(calculator, sources());
    thread.start(quiet_log());
  }
  SUCCEED();
}

TEST(SessionStatsReport, SumsAndZeros) {
  EXPECT_EQ(session_stats_report({}, "")["upload_bytes"], 0);
  std::vector<lt::torrent_status> statuses(2);
  statuses[0].total_upload = 10;
  statuses[1].total_upload = 5;
  statuses[0].num_peers = 3;
  statuses[1].num_seeds = 2;
  statuses[0].seeding_duration = std::chrono::seconds(0);
  statuses[1].seeding_duration = std::chrono::seconds(7);
  const auto report = session_stats_report(statuses, "run");
  EXPECT_EQ(report["upload_bytes"], 15);
  EXPECT_EQ(report["num_peers"], 3);
  EXPECT_EQ(report["num_seeds"], 2);
  EXPECT_EQ(report["seeding_duration_seconds"], 7);
  EXPECT_EQ(report["installerRunID"], "run");
  EXPECT_EQ(report["version"], 2);
  EXPECT_EQ(report["action"],
            analytics_action_prefix() + ".web_session.neo2_analytics.report_session_stats");
}

}  // namespace
