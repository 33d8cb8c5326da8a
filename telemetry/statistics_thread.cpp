#include "telemetry/statistics_thread.hpp"

#include <system_error>

#include "telemetry/reporter_slot.hpp"

namespace {

void report(const char* name, const nlohmann::json& object) {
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
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_state != 0 || m_thread.joinable()) return;
  m_log = std::move(log);
  try {
    m_thread = std::thread([this] { run(); });
    m_state = 1;
  } catch (const std::system_error& e) {
    m_log->critical("Can't start statistics generation ({}) - {}", e.code().value(), e.what());
  }
}

void statistics_thread::stop() {
  PELMO_ASSERT_THREAD(m_owner_thread);
  std::unique_lock<std::mutex> lock(m_mutex);
  if (m_state != 1 && m_state != 2) {
    if (m_log) m_log->debug("Not running");
    return;
  }
  m_log->debug("Stopping");
  m_state = 3;
  m_wake.notify_all();
  if (m_thread.joinable()) {
    lock.unlock();
    m_log->debug("Waiting to stop ({})", 1);
    m_thread.join();
    lock.lock();
  }
  m_state = 4;
  m_log->debug("Stopped");
}

void statistics_thread::run() {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_calculator->set_score_function(score_with_v5);
  // A stop before the thread got here still ends it.
  if (m_state == 1) m_state = 2;
  std::int64_t last_calculation = 0;
  std::int64_t last_report = 0;
  bool calculated = false;
  bool reported = false;
  while (m_state == 2) {
    lock.unlock();
    try {
      iterate(last_calculation, last_report, calculated, reported);
    } catch (const std::exception& e) {
      m_log->error("Statistics pass failed: {}", e.what());
    }
    lock.lock();
    if (m_state != 2) {
      m_log->debug("Canceling");
      break;
    }
    m_log->debug("Pausing");
    m_wake.wait_for(lock, m_sources.pause, [this] { return m_state != 2; });
  }
  m_log->debug("Exiting");
}

void statistics_thread::iterate(std::int64_t& last_calculation, std::int64_t& last_report,
                                bool& calculated, bool& reported) {
  m_log->debug("Checking");
  const std::int64_t now = m_sources.now();
  std::int32_t pending = 0;
  if (!m_sources.torrents_loaded(pending)) {
    m_log->debug("Loading {}", pending);
    return;
  }
  if (calculated && now - last_calculation < calculation_interval) {
    m_log->debug("Continuing {}", now - last_calculation);
    return;
  }
  m_log->debug("Generating");
  // Counted as a calculation whatever comes of it.
  calculated = true;
  last_calculation = now;
  nlohmann::json seeding = nlohmann::json::object();
  nlohmann::json torrent_seeding = nlohmann::json::object();
  const calculate_score_result result =
      m_calculator->generate(m_sources.statuses(), now, seeding, torrent_seeding);
  const std::string prefix = action_prefix();
  if (result != 0) {
    m_log->error("Reporting stats calc failure");
    seeding["version"] = 2;
    seeding["action"] = prefix + "neo_stats_calculator.neo_stats_calc_failure";
    seeding["result"] = result;
    report("neo_stats_calc_failure", seeding);
    return;
  }
  if (reported && now - last_report < report_interval) return;
  m_log->debug("Reporting");
  seeding["version"] = 2;
  seeding["action"] = prefix + "neo_stats_calculator.seeding.success";
  report("seeding", seeding);
  torrent_seeding["version"] = 2;
  torrent_seeding["action"] = prefix + "neo_stats_calculator.torrent_seeding.success";
  report("torrent_seeding", torrent_seeding);
  reported = true;
  last_report = now;
}

nlohmann::json session_stats_report(const std::vector<lt::torrent_status>& statuses,
                                    const std::string& installer_run_id) {
  std::int64_t upload = 0;
  std::int64_t seeding = 0;
  std::int32_t peers = 0;
  std::int32_t seeds = 0;
  for (const auto& status : statuses) {
    upload += status.total_upload;
    seeding += status.seeding_duration.count();
    peers += status.num_peers;
    seeds += status.num_seeds;
  }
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
