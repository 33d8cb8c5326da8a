/*
 * Runs the seeding statistics on a periodic job and turns the results into reported events.
 * start() sets the calculator's score function and starts the job, and stop() stops it. Each pass
 * goes through pass_job::check to iterate(). iterate() waits until the torrents are loaded,
 * calculates at most every calculation_interval seconds, and reports seeding and torrent_seeding
 * at most every report_interval seconds. A failed calculation is reported each time it happens.
 * The pass bookkeeping fields are touched only from iterate(). session_stats_report sums the
 * torrent statuses into an exit report.
 */
#include "telemetry/statistics_thread.hpp"

#include <exception>

#include "telemetry/reporter_slot.hpp"

namespace pelmo::telemetry {

namespace {

void report(const char* name, const nlohmann::json& object) {
  // Does nothing while the slot is empty. The copied shared_ptr keeps the reporter alive for this
  // call even if the slot is emptied meanwhile.
  if (auto reporter = current_analytics_reporter()) reporter->report_event(name, object, nubel_id);
}

std::string action_prefix() { return analytics_action_prefix() + ".web_session."; }

}  // namespace

statistics_thread::statistics_thread(std::shared_ptr<neo_stats_calculator> calculator,
                                     statistics_sources sources)
    : m_calculator(std::move(calculator)), m_sources(std::move(sources)) {}

statistics_thread::~statistics_thread() { stop(); }

void statistics_thread::start(std::shared_ptr<spdlog::logger> log) {
  PELMO_ASSERT_THREAD(m_owner_thread);
  // m_started is set before the job is started, so a second start returns here even when the first
  // failed, and a failed start is never retried.
  if (m_started) return;
  m_started = true;
  m_log = std::move(log);
  // Set before the job starts, so the first pass already uses this score function.
  m_calculator->set_score_function(score_with_v5);
  if (m_job.start() != pelmo::session::periodic_operation::start_result::started) {
    m_log->critical("Can't start statistics generation - no thread");
    return;
  }
  // Set only when the job really started. After a failed start, stop() therefore only logs "Not
  // running".
  m_running = true;
}

void statistics_thread::stop() {
  PELMO_ASSERT_THREAD(m_owner_thread);
  if (!m_running) {
    // m_log is null when start() was never called, for example when the destructor calls stop() on
    // a thread that never started.
    if (m_log) m_log->debug("Not running");
    return;
  }
  m_log->debug("Stopping");
  m_log->debug("Waiting to stop ({})", 1);
  // Joins the worker, so iterate() no longer runs once stop() returns. The destructor relies on
  // this before the members it uses are destroyed.
  m_job.stop();
  m_running = false;
  m_log->debug("Stopped");
}

void statistics_thread::pass_job::check() {
  // Logged here: the job itself would tell only its own, silent, logger.
  try {
    // Catching here keeps one failing pass from ending the job; the next pass follows after the
    // usual pause.
    m_owner.iterate();
  } catch (const std::exception& e) {
    m_owner.m_log->error("Statistics pass failed: {}", e.what());
  }
  m_owner.m_log->debug("Pausing");
}

void statistics_thread::iterate() {
  m_log->debug("Checking");
  const std::int64_t now = m_sources.now();
  std::int32_t pending = 0;
  if (!m_sources.torrents_loaded(pending)) {
    m_log->debug("Loading {}", pending);
    return;
  }
  // With calculation_interval 30 and a calculation at 980, a pass at now=1000 returns here (20 <
  // 30), and a pass at 1010 calculates again.
  if (m_calculated && now - m_last_calculation < calculation_interval) {
    m_log->debug("Continuing {}", now - m_last_calculation);
    return;
  }
  m_log->debug("Generating");
  // Counted as a calculation whatever comes of it.
  m_calculated = true;
  m_last_calculation = now;
  nlohmann::json seeding = nlohmann::json::object();
  nlohmann::json torrent_seeding = nlohmann::json::object();
  const calculate_score_result result =
      m_calculator->generate(m_sources.statuses, now, seeding, torrent_seeding);
  const std::string prefix = action_prefix();
  // A failure skips the daily limit, so it is reported on every failing attempt, at most once per
  // 30 seconds. The seeding object, holding whatever generate left in it, carries the failure
  // fields.
  if (result != calculate_score_result::success) {
    m_log->error("Reporting stats calc failure");
    seeding["version"] = 2;
    seeding["action"] = prefix + "neo_stats_calculator.neo_stats_calc_failure";
    seeding["result"] = static_cast<int>(result);
    report("neo_stats_calc_failure", seeding);
    return;
  }
  // The daily limit is tested only after a successful calculation, so calculations keep their
  // 30-second rhythm while reports wait. With the last report at 0, now=86399 returns here and
  // now=86400 reports.
  if (m_reported && now - m_last_report < report_interval) return;
  m_log->debug("Reporting");
  seeding["version"] = 2;
  seeding["action"] = prefix + "neo_stats_calculator.seeding.success";
  report("seeding", seeding);
  torrent_seeding["version"] = 2;
  torrent_seeding["action"] = prefix + "neo_stats_calculator.torrent_seeding.success";
  report("torrent_seeding", torrent_seeding);
  m_reported = true;
  m_last_report = now;
}

nlohmann::json session_stats_report(const torrent_status_walk& statuses,
                                    const std::string& installer_run_id) {
  std::int64_t upload = 0;
  std::int64_t seeding = 0;
  std::int32_t peers = 0;
  std::int32_t seeds = 0;
  // An empty status walk gives a report whose counts are all zero.
  if (statuses)
    statuses([&](const lt::torrent_status& status) {
      upload += status.total_upload;
      seeding += status.seeding_duration.count();
      peers += status.num_peers;
      seeds += status.num_seeds;
    });
  nlohmann::json object = nlohmann::json::object();
  object["version"] = 2;
  object["action"] = analytics_action_prefix() + ".web_session.neo2_analytics.report_session_stats";
  object["upload_bytes"] = upload;
  object["seeding_duration_seconds"] = seeding;
  object["num_peers"] = peers;
  object["num_seeds"] = seeds;
  object["installerRunID"] = installer_run_id;
  return object;
}

}  // namespace pelmo::telemetry
