// The host's own reports: the channel record's outcome and the exit report of the
// session statistics.
#include <limits>

#include "host/web_session.hpp"
#include "session/file_helpers.hpp"
#include "session/hex.hpp"
#include "telemetry/report_payloads.hpp"
#include "telemetry/reporter_slot.hpp"

namespace pelmo::host {

// The attribution's outcome only goes to the log: a valid one at info level with its channel and
// installed version, otherwise its error at debug level.
void web_session::report_channel_attribution() {
  auto log = m_loggers.get("channel-attribution");
  if (m_channel.valid)
    log->info("loaded channel attribution: channel={}, version={}", m_channel.channel_id,
              m_channel.installed_version);
  else
    log->debug("channel attribution unavailable: {}", m_channel.error);
}

// Runs visit_changes twice over the range 0 to the largest int32, first with the pending-dialog
// flag false and then true, so `visit` sees both sets.
void web_session::each_torrent_status(const std::function<void(const lt::torrent_status&)>& visit) {
  for (const bool pending_dialog : {false, true})
    m_history.visit_changes(0, std::numeric_limits<std::int32_t>::max(), pending_dialog, visit);
}

void web_session::report_session_stats() {
  PELMO_ASSERT_THREAD(m_main_thread);
  auto reporter = pelmo::telemetry::current_analytics_reporter();
  const nlohmann::json report = pelmo::telemetry::session_stats_report(
      [this](const auto& visit) { each_torrent_status(visit); }, m_channel.installer_run_id);
  m_loggers.get("stats-gen")->debug("Session Statistics Reporting");
  // The report is built and logged even when no reporter is set; only sending it depends on one.
  if (reporter) reporter->report_event("neo2_analytics_exit", report, pelmo::telemetry::nubel_id);
}

}  // namespace pelmo::host
