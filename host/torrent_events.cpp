/*
 * Turns engine alerts into user notifications, download milestones and a completion report. The
 * constructor binds each alert type to a handler and then subscribes. The add, removed, deleted
 * and delete-failed handlers first offer the alert to the matching hook, and a claimed alert shows
 * nothing. Two handle-keyed containers are shared by the handlers. m_unchecked holds a torrent
 * from its add until its check or removal. m_download_milestones fills from piece alerts until the
 * finished report reads it or the removal erases it.
 */
#include "host/torrent_events.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <optional>

#include <libtorrent/hasher.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "engine/torrent_handle_helpers.hpp"
#include "engine/torrent_id.hpp"
#include "platform/system_notifier.hpp"
#include "session/time_text.hpp"
#include "session/ui_language.hpp"
#include "session/version.hpp"
#include "storage/torrent_tags.hpp"
#include "telemetry/analytics_reporter.hpp"
#include "telemetry/report_payloads.hpp"
#include "telemetry/reporter_slot.hpp"

namespace pelmo::host {

namespace notification_kinds = pelmo::platform::notification_kinds;

namespace {

// Product number of the "helper_completed" report.
constexpr int helper_completed_product = 65;
// Sent as the report's "version" field and as part of its action name.
constexpr int helper_completed_version = 8;
// Mixed into the sample byte so that it says nothing about the info-hash.
constexpr char sample_salt[] = "pelmo-smpl1";
constexpr std::int64_t mebibyte = 1048576;

// Gives two upper-case hex digits of the first byte of the SHA-1 of the info-hash followed by the
// salt. A first byte of 0xA3 gives "A3", so torrents spread over 256 groups.
std::string sample_byte(const lt::sha1_hash& info_hash) {
  lt::hasher hash;
  hash.update(info_hash.data(), static_cast<int>(info_hash.size()));
  // sizeof counts the terminating null, which is left out of the hash.
  hash.update(sample_salt, static_cast<int>(sizeof sample_salt - 1));
  static const char digits[] = "0123456789ABCDEF";
  const auto first = static_cast<std::uint8_t>(hash.final()[0]);
  return std::string{digits[first >> 4], digits[first & 15]};
}

}  // namespace

// All handlers are placed in m_alerts before the subscription hands this observer to the
// dispatcher.
torrent_events::torrent_events(pelmo::engine::alert_dispatcher& dispatcher,
                               pelmo::platform::platform_api* platform,
                               pelmo::storage::general_store_interface& store,
                               torrent_event_hooks hooks)
    : m_dispatcher(dispatcher), m_platform(platform), m_store(store), m_hooks(std::move(hooks)) {
  m_alerts.on<lt::piece_finished_alert>([this](const auto& a) { on_piece_finished(a); });
  m_alerts.on<lt::add_torrent_alert>([this](const auto& a) { on_torrent_added(a); });
  // The first check is over, so later piece alerts of this torrent count as downloaded.
  m_alerts.on<lt::torrent_checked_alert>([this](const auto& a) { m_unchecked.erase(a.handle); });
  m_alerts.on<lt::state_changed_alert>([this](const auto& a) { on_state_changed(a); });
  m_alerts.on<lt::torrent_removed_alert>([this](const auto& a) { on_torrent_removed(a); });
  m_alerts.on<lt::torrent_deleted_alert>([this](const auto& a) { on_torrent_deleted(a); });
  m_alerts.on<lt::torrent_delete_failed_alert>(
      [this](const auto& a) { on_torrent_delete_failed(a); });
  m_dispatcher.subscribe(this, m_alerts);
}

// Unsubscribes, so the dispatcher no longer holds this observer once it is destroyed.
torrent_events::~torrent_events() { stop(); }

void torrent_events::stop() { m_dispatcher.unsubscribe(this); }

void torrent_events::on_piece_finished(const lt::piece_finished_alert& a) {
  // A download's milestones count only pieces it downloaded: those found by its
  // first check are no download, and reading the status for each would make every
  // start-up wait on the engine once per restored torrent.
  if (m_unchecked.count(a.handle) != 0) return;
  // Past 20 % nothing more is recorded: no status read for the remaining pieces.
  const auto known = m_download_milestones.find(a.handle);
  // Once time_to_20pct is set, no field of the record changes any more, so the status read is
  // skipped.
  if (known != m_download_milestones.end() && known->second.time_to_20pct != 0) return;
  const std::optional<lt::torrent_status> alive = pelmo::engine::status_if_alive(
      a.handle, lt::torrent_handle::query_accurate_download_counters);
  // An empty result or an invalid handle means the torrent went away meanwhile, and nothing is
  // recorded.
  if (!alive || !alive->handle.is_valid()) return;
  const lt::torrent_status& st = *alive;
  auto& m = m_download_milestones[a.handle];
  // Each milestone is the torrent's active time in whole seconds when the piece alert is handled,
  // not wall-clock time.
  std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(st.active_duration).count();
  if (m.time_to_first_byte == 0) m.time_to_first_byte = now;
  // progress_ppm counts millionths: 10000 is 1 %, 50000 is 5 % and 200000 is 20 %. A single piece
  // that crosses several thresholds gives them all the same time.
  if (m.time_to_1pct == 0 && st.progress_ppm >= 10000) m.time_to_1pct = now;
  if (m.time_to_5pct == 0 && st.progress_ppm >= 50000) m.time_to_5pct = now;
  if (m.time_to_20pct == 0 && st.progress_ppm >= 200000) {
    m.time_to_20pct = now;
    m.seeds_at_20pct = st.num_seeds;
    // Peers here are the connected non-seeds: 12 peers with 3 seeds record 3 seeds and 9 peers.
    m.peers_at_20pct = st.num_peers - st.num_seeds;
  }
}

void torrent_events::on_torrent_added(const lt::add_torrent_alert& a) {
  // The torrent is marked before the hook runs, so one the updater claims is tracked too. A failed
  // add has no torrent to check.
  if (!a.error) m_unchecked.insert(a.handle);
  if (m_hooks.update_added(a)) return;
  if (a.error) {
    // Level 0 marks failures and level 2 the ordinary events.
    notify(0, "Torrent Add Failed", a.message(), notification_kinds::failure_adding_torrent, "");
    return;
  }
  const pelmo::storage::torrent_tag tag = pelmo::storage::tag_of(a.params.userdata);
  // Only torrents tagged visible or webui are told to the user; all others end here with nothing
  // shown.
  if (tag != pelmo::storage::torrent_tags::visible && tag != pelmo::storage::torrent_tags::webui)
    return;
  const std::string id = pelmo::engine::info_hash_hex(pelmo::engine::torrent_id(a.handle));
  const bool open_tab = tag == pelmo::storage::torrent_tags::visible && m_hooks.open_new_tab();
  if (open_tab) m_hooks.open_webui(id);
  // The notification carries the torrent's hash only when no tab was opened for it.
  notify(2, "Torrent Added", a.torrent_name(), notification_kinds::torrent_added,
         open_tab ? "" : id);
  // Adds come by the thousand and the text changes once a second: an unchanged
  // value is not written (each write syncs the disk).
  const std::string added_at = pelmo::session::utc_time_text(std::time(nullptr));
  if (m_store.get_string("last_time_torrent_added", "") != added_at)
    m_store.put_string("last_time_torrent_added", added_at);
}

void torrent_events::on_state_changed(const lt::state_changed_alert& a) {
  // Only the step from downloading to finished counts; every other transition returns.
  if (a.prev_state != lt::torrent_status::downloading || a.state != lt::torrent_status::finished)
    return;
  const lt::sha1_hash id = pelmo::engine::torrent_id(a.handle);
  if (m_hooks.hidden_update(id)) return;
  std::vector<lt::download_priority_t> priorities;
  // A torrent that is gone before its priorities are read shows nothing.
  if (!pelmo::engine::if_alive([&] { priorities = a.handle.get_file_priorities(); })) return;
  // When every file is set to dont_download, nothing was wanted, so nothing is shown or reported.
  // An empty list returns here too.
  if (std::all_of(priorities.begin(), priorities.end(),
                  [](lt::download_priority_t p) { return p == lt::dont_download; }))
    return;
  // A torrent gone meanwhile drops the report, not the notification.
  pelmo::engine::if_alive([&] { send_helper_completed_report(a.handle); });
  notify(2, "Torrent Ready to Play", a.torrent_name(), notification_kinds::torrent_completed,
         pelmo::engine::info_hash_hex(id));
}

void torrent_events::on_torrent_removed(const lt::torrent_removed_alert& a) {
  // Handle-keyed: the entry is of no use once the torrent is gone, whoever removed it.
  m_download_milestones.erase(a.handle);
  m_unchecked.erase(a.handle);
  // The erases come before the hook, so a torrent the updater claims leaves no entry either.
  if (m_hooks.update_removed(a)) return;
  notify(2, "Torrent Removed", a.torrent_name(), notification_kinds::torrent_removed, "");
}

void torrent_events::on_torrent_deleted(const lt::torrent_deleted_alert& a) {
  if (m_hooks.update_deleted(a)) return;
  notify(2, "Torrent Files Deleted", a.torrent_name(), notification_kinds::torrent_files_deleted,
         "");
}

void torrent_events::on_torrent_delete_failed(const lt::torrent_delete_failed_alert& a) {
  if (m_hooks.update_delete_failed(a)) return;
  // A torrent without metadata has no files: the engine reports that deletion as
  // failed, with no error.
  if (!a.error) {
    notify(2, "Torrent Files Deleted", a.torrent_name(), notification_kinds::torrent_files_deleted,
           "");
    return;
  }
  notify(0, "Torrent Files Delete Failed", a.torrent_name(),
         notification_kinds::failure_deleting_torrent_files, "");
}

void torrent_events::notify(int level, const char* title, const std::string& text, int kind,
                            const std::string& torrent_hash) {
  // Titles are translated here. The text, mostly a torrent name or an alert message, is passed as
  // it is.
  if (m_platform)
    m_platform->show_notification(level, pelmo::session::localize(title), text, kind, torrent_hash,
                                  "", "");
}

void torrent_events::send_helper_completed_report(const lt::torrent_handle& handle) {
  auto reporter = pelmo::telemetry::current_analytics_reporter();
  // With no reporter set there is no report, and no wallet or status query is made.
  if (!reporter) return;
  const pelmo::wallet::wallet_stats wallet = m_hooks.wallet_stats(handle);
  const lt::torrent_status status = handle.status({});
  const auto metadata = handle.torrent_file();
  const auto milestone = m_download_milestones.find(handle);
  // A torrent with no milestone entry reports zeros for every time and peer count, for example one
  // whose pieces all came from its first check.
  const milestone_record times =
      milestone == m_download_milestones.end() ? milestone_record() : milestone->second;
  const bool wallet_flag = wallet.has_wallet_torrent;

  nlohmann::json event = nlohmann::json::object();
  event["action"] = pelmo::telemetry::analytics_action_prefix() +
                    ".web_session.helper_completed.v" + std::to_string(helper_completed_version) +
                    "." + std::to_string(pelmo::telemetry::client_build_number());
  event["version"] = helper_completed_version;
  event["hv"] = wallet.wallet_version;
  event["sw"] = sample_byte(pelmo::engine::torrent_id(handle));
  // Sends 1 when the stored wallet bucket is below the stored wallet percentage. When both are
  // missing, -1 < -1 is false, so 0 is sent.
  event["mwkn"] =
      m_store.get_int("wallet_bucket", -1) < m_store.get_int("/wallet/sample_percent", -1) ? 1 : 0;
  event["add"] = static_cast<std::int64_t>(status.added_time);
  event["done"] = static_cast<std::int64_t>(status.completed_time);
  // The ratio of upload to download in thousandths: 1500 bytes up for 1000 down gives 1500, and
  // nothing downloaded gives 0.
  event["rat"] = status.all_time_download == 0
                     ? std::int64_t{0}
                     : status.all_time_upload * 1000 / status.all_time_download;
  // Whole mebibytes, rounded down; a torrent without metadata reports 0.
  event["sz"] = metadata ? metadata->total_size() / mebibyte : 0;
  // These fields are always sent as 0.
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
  // dh and dl are whole mebibytes, while ul and uh below are sent in bytes.
  event["dh"] = wallet.bytes_from_wallet_peers / mebibyte;
  event["dl"] = (wallet.bytes_from_wallet_peers + wallet.bytes_from_other_peers) / mebibyte;
  event["ul"] = status.all_time_upload;
  event["uh"] = wallet.bytes_uploaded_to_wallet_peers;
  reporter->report_event("helper_completed", event, helper_completed_product);
}

}  // namespace pelmo::host
