// The host's own reports: the channel record's outcome, the exit report of the
// session statistics and the "helper_completed" report of a finished download.
#include <libtorrent/hasher.hpp>
#include <libtorrent/torrent_info.hpp>

#include "host/web_session.hpp"
#include "session/file_helpers.hpp"
#include "session/hex.hpp"
#include "telemetry/report_payloads.hpp"
#include "telemetry/reporter_slot.hpp"

namespace {

// Product number of the "helper_completed" report.
constexpr int helper_completed_product = 65;
constexpr int helper_completed_version = 8;
// Mixed into the sample byte so that it says nothing about the info-hash.
constexpr char sample_salt[] = "pelmo-smpl1";
constexpr std::int64_t mebibyte = 1048576;

std::string sample_byte(const lt::sha1_hash& info_hash) {
  lt::hasher hash;
  hash.update(info_hash.data(), static_cast<int>(info_hash.size()));
  hash.update(sample_salt, static_cast<int>(sizeof sample_salt - 1));
  static const char digits[] = "0123456789ABCDEF";
  const auto first = static_cast<std::uint8_t>(hash.final()[0]);
  return std::string{digits[first >> 4], digits[first & 15]};
}

}  // namespace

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

void web_session::send_helper_completed_report(const lt::torrent_handle& handle) {
  auto reporter = current_analytics_reporter();
  if (!reporter) return;
  const libtorrent::wallet_stats wallet = m_wallet.get_stats(handle);
  const lt::torrent_status status = handle.status({});
  const auto metadata = handle.torrent_file();
  const auto milestone = m_download_milestones.find(handle);
  const milestone_record times =
      milestone == m_download_milestones.end() ? milestone_record() : milestone->second;
  const bool wallet_flag = wallet.has_wallet_torrent;

  nlohmann::json event = nlohmann::json::object();
  event["action"] = analytics_action_prefix() + ".web_session.helper_completed.v" +
                    std::to_string(helper_completed_version) + "." +
                    std::to_string(client_build_number());
  event["version"] = helper_completed_version;
  event["hv"] = wallet.wallet_version;
  event["sw"] = sample_byte(torrent_id(handle));
  event["mwkn"] =
      m_store.get_int("wallet_bucket", -1) < m_store.get_int("/wallet/sample_percent", -1) ? 1 : 0;
  event["add"] = static_cast<std::int64_t>(status.added_time);
  event["done"] = static_cast<std::int64_t>(status.completed_time);
  event["rat"] = status.all_time_download == 0
                     ? std::int64_t{0}
                     : status.all_time_upload * 1000 / status.all_time_download;
  event["sz"] = metadata ? metadata->total_size() / mebibyte : 0;
  for (const char* zero : {"ur", "as", "ws", "ap", "wp", "hic"}) event[zero] = 0;
  event["ttfb"] = times.time_to_first_byte;
  event["tt_1pct"] = times.time_to_1pct;
  event["tt_5pct"] = times.time_to_5pct;
  event["tt_20pct"] = times.time_to_20pct;
  event["s_conn_20pct"] = times.seeds_at_20pct;
  event["l_conn_20pct"] = times.peers_at_20pct;
  event["dt"] = static_cast<std::int64_t>(status.active_duration.count());
  event["sw_tk"] = wallet_flag;
  event["s_conn_100pct"] = status.num_seeds;
  event["l_conn_100pct"] = status.num_peers - status.num_seeds;
  event["s_lst_100pct"] = status.list_seeds;
  event["l_lst_100pct"] = status.list_peers - status.list_seeds;
  event["hsr"] = wallet_flag ? 1 : 0;
  event["dh"] = wallet.bytes_from_wallet_peers / mebibyte;
  event["dl"] = (wallet.bytes_from_wallet_peers + wallet.bytes_from_other_peers) / mebibyte;
  event["ul"] = status.all_time_upload;
  event["uh"] = wallet.bytes_uploaded_to_wallet_peers;
  reporter->report_event("helper_completed", event, helper_completed_product);
}
