#pragma once
// The session's statistics thread: once every stored torrent has been added it
// calculates the seeding statistics every 30 seconds and reports them at most
// once a day (and every failure), through the process-wide reporter.
//
// Threads: start() and stop() on the owner's thread (the session host's main
// thread); the passes on a periodic job's worker. stop() always joins a started
// worker, whatever state it reached. A failing pass is logged and the job goes on.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <spdlog/logger.h>
#include <libtorrent/torrent_status.hpp>

#include "session/clock.hpp"
#include "session/periodic_operation.hpp"
#include "session/thread_checker.hpp"
#include "telemetry/neo_stats_calculator.hpp"

namespace pelmo::telemetry {

struct statistics_sources {
  // True once every stored torrent has been added; `pending` tells how many are not.
  std::function<bool(std::int32_t& pending)> torrents_loaded;
  torrent_status_walk statuses;
  // Seconds since 1970 (UTC); tests move it.
  pelmo::session::utc_seconds_fn now;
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
  class pass_job final : public pelmo::session::periodic_operation {
   public:
    pass_job(statistics_thread& owner, std::shared_ptr<std::recursive_mutex> mutex)
        : periodic_operation(std::move(mutex)), m_owner(owner) {}
    std::chrono::nanoseconds interval() const override { return m_owner.m_sources.pause; }
    void check() override;

   private:
    statistics_thread& m_owner;
  };

  // One pass, on the job's worker.
  void iterate();

  std::shared_ptr<neo_stats_calculator> m_calculator;
  statistics_sources m_sources;
  std::shared_ptr<spdlog::logger> m_log;
  // The worker's own record of its passes.
  std::int64_t m_last_calculation = 0;
  std::int64_t m_last_report = 0;
  bool m_calculated = false;
  bool m_reported = false;
  // The owner's thread only.
  bool m_started = false;
  bool m_running = false;
  pass_job m_job{*this, std::make_shared<std::recursive_mutex>()};
  pelmo::session::thread_checker m_owner_thread;  // binds on the first start or stop
};

// The session's exit report of its traffic and peers ("neo2_analytics_exit").
nlohmann::json session_stats_report(const torrent_status_walk& statuses,
                                    const std::string& installer_run_id);

}  // namespace pelmo::telemetry
