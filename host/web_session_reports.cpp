// The host's own reports: the channel record's outcome and the exit report of the
// session statistics.
#include "host/web_session.hpp"
#include "session/file_helpers.hpp"
#include "session/hex.hpp"
#include "telemetry/report_payloads.hpp"
#include "telemetry/reporter_slot.hpp"

void web_session::report_channel_attribution() {
  auto log = m_loggers.get("channel-attribution");
  if (m_channel.valid)
    log->info("loaded channel attribution: channel={}, version={}", m_channel.channel_id,
              m_channel.installed_version);
  else
    log->debug("channel attribution unavailable: {}", m_channel.error);
}

std::vector<lt::torrent_status> web_session::all_torrent_statuses() {
  std::vector<lt::torrent_status> statuses;
  std::vector<lt::torrent_status> pending;
  m_history.updated_since(0, statuses, pending);
  statuses.insert(statuses.end(), pending.begin(), pending.end());
  return statuses;
}

void web_session::report_session_stats() {
  auto reporter = current_analytics_reporter();
  const nlohmann::json report =
      session_stats_report(all_torrent_statuses(), m_channel.installer_run_id);
  m_loggers.get("stats-gen")->debug("Session Statistics Reporting");
  if (reporter) reporter->report_event("neo2_analytics_exit", report, nubel_id);
}
