#pragma once
// What the user's torrents do, told to the user and to the analytics: the
// notifications of added, failed, finished, removed and deleted torrents, the
// milestones of this run's downloads (seconds of active time to the first byte,
// 1 %, 5 % and 20 %, and the peers at 20 %), and the "helper_completed" report of
// a finished download. The updater's own torrents show nothing: the hooks let it
// claim their alerts first.
//
// Threads: built on the host's thread before it subscribes; every alert handler,
// download_milestones() and the hooks run on the thread that pumps alerts.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/torrent_handle.hpp>

#include "engine/alert_dispatcher.hpp"
#include "engine/alert_handlers.hpp"
#include "platform/platform_api.hpp"
#include "storage/general_store_interface.hpp"
#include "wallet/wallet_stats.hpp"

namespace pelmo::host {

struct milestone_record {
  std::int64_t time_to_first_byte = 0;
  std::int64_t time_to_1pct = 0;
  std::int64_t time_to_5pct = 0;
  std::int64_t time_to_20pct = 0;
  std::int32_t seeds_at_20pct = 0;
  std::int32_t peers_at_20pct = 0;
};

// What the torrent events need from the components above them. Every hook is set.
struct torrent_event_hooks {
  // The updater's part of an alert: true when the torrent was its own, which then
  // shows nothing.
  std::function<bool(const lt::add_torrent_alert&)> update_added;
  std::function<bool(const lt::torrent_removed_alert&)> update_removed;
  std::function<bool(const lt::torrent_deleted_alert&)> update_deleted;
  std::function<bool(const lt::torrent_delete_failed_alert&)> update_delete_failed;
  // A hidden update torrent: its finish shows and reports nothing.
  std::function<bool(const lt::sha1_hash&)> hidden_update;
  // Opens the web UI on a torrent's page (a user's add that asks for a new tab).
  std::function<void(const std::string& info_hash)> open_webui;
  // "add_torrent_new_tab": whether an add that asks for it opens the web UI.
  std::function<bool()> open_new_tab;
  // The wallet's share of a torrent's traffic.
  std::function<pelmo::wallet::wallet_stats(const lt::torrent_handle&)> wallet_stats;
};

class torrent_events : public pelmo::engine::alert_observer {
 public:
  // `platform` may be null: no notifications then.
  torrent_events(pelmo::engine::alert_dispatcher& dispatcher,
                 pelmo::platform::platform_api* platform,
                 pelmo::storage::general_store_interface& store, torrent_event_hooks hooks);
  ~torrent_events() override;
  torrent_events(const torrent_events&) = delete;
  torrent_events& operator=(const torrent_events&) = delete;

  // No alert reaches the events after this returns.
  void stop();

  void handle_alert(const lt::alert* a) override { m_alerts.handle(a); }

  const std::map<lt::torrent_handle, milestone_record>& download_milestones() const {
    return m_download_milestones;
  }

 private:
  void on_piece_finished(const lt::piece_finished_alert& a);
  void on_torrent_added(const lt::add_torrent_alert& a);
  void on_state_changed(const lt::state_changed_alert& a);
  void on_torrent_removed(const lt::torrent_removed_alert& a);
  void on_torrent_deleted(const lt::torrent_deleted_alert& a);
  void on_torrent_delete_failed(const lt::torrent_delete_failed_alert& a);
  // Shows a notification with a translated title; nothing without platform services.
  void notify(int level, const char* title, const std::string& text, int kind,
              const std::string& torrent_hash);
  void send_helper_completed_report(const lt::torrent_handle& handle);

  pelmo::engine::alert_dispatcher& m_dispatcher;
  pelmo::platform::platform_api* m_platform;
  pelmo::storage::general_store_interface& m_store;
  torrent_event_hooks m_hooks;
  std::map<lt::torrent_handle, milestone_record> m_download_milestones;
  // Added and not yet through their first check: the pieces they report then were
  // on disk or in their resume data, not downloaded in this run.
  std::unordered_set<lt::torrent_handle> m_unchecked;
  pelmo::engine::alert_handlers m_alerts;
};

}  // namespace pelmo::host
