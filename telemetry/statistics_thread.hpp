#pragma once
// The session's statistics thread: once every stored torrent has been added it
// calculates the seeding statistics every 30 seconds and reports them at most
// once a day (and every failure), through the process-wide reporter.
//
// Threads: start() and stop() on the owner's thread (the session host's main
// thread); the loop on its own thread. stop() always joins a started thread,
// whatever state it reached. A failing iteration is logged and the loop goes on.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <spdlog/logger.h>
#include <libtorrent/torrent_status.hpp>

#include "session/thread_checker.hpp"
#include "telemetry/neo_stats_calculator.hpp"

struct statistics_sources {
  // True once every stored torrent has been added; `pending` tells how many are not.
  std::function<bool(std::int32_t& pending)> torrents_loaded;
  std::function<std::vector<lt::torrent_status>()> statuses;
  // Seconds since 1970 (UTC); tests move it.
  std::function<std::int64_t()> now;
  // The pause between two passes; tests shorten it.
  std::chrono::milliseconds pause{1000};
};

class statistics_thread {
 public:
  static constexpr std::int64_t calculation_interval = 30;
  static constexpr std::int64_t report_interval = 24 * 3600;

  statistics_thread(std::shared_ptr<neo_stats_calculator> calculator, statistics_sources sources);
  ~statistics_thread();
  statistics_thread(const statistics_thread&) = delete;
  statistics_thread& operator=(const statistics_thread&) = delete;

  // `log` is "stats-gen". A second start does nothing.
  void start(std::shared_ptr<spdlog::logger> log);
  // Returns after the thread has ended; logs "Not running" when none runs.
  void stop();

 private:
  void run();
  void iterate(std::int64_t& last_calculation, std::int64_t& last_report, bool& calculated,
               bool& reported);

  std::shared_ptr<neo_stats_calculator> m_calculator;
  statistics_sources m_sources;
  std::shared_ptr<spdlog::logger> m_log;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  int m_state = 0;  // 0 idle, 1 started, 2 running, 3 stopping, 4 stopped
  std::thread m_thread;
  pelmo::thread_checker m_owner_thread;  // binds on the first start or stop
};

// The session's exit report of its traffic and peers ("neo2_analytics_exit").
nlohmann::json session_stats_report(const std::vector<lt::torrent_status>& statuses,
                                    const std::string& installer_run_id);
