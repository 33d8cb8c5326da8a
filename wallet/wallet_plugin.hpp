#pragma once
// The wallet's engine extension: picks a share of the torrents by info-hash,
// recognises peers that speak the wallet's extension messages, reports what they
// do to the wallet process through the bridge, carries out the wallet's requests
// on them, and counts per torrent the payload exchanged with wallet peers and
// with others. Its torrent and peer extensions are private to its source file.
//
// Threads: constructed on any thread (the bridge posts its first launch to the
// network context); everything else runs on the session's network thread, except
// set_swarm_percent (atomic).
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <libtorrent/extensions.hpp>
#include <libtorrent/session_handle.hpp>
#include <libtorrent/torrent_handle.hpp>

#include "wallet/wallet_bridge.hpp"
#include "wallet/wallet_stats.hpp"

namespace pelmo::wallet {

class wallet_torrent;

class wallet_plugin final : public lt::plugin, public std::enable_shared_from_this<wallet_plugin> {
 public:
  wallet_plugin(boost::asio::io_context& ctx, const std::string& executable,
                std::vector<std::string> args, const std::string& start_folder,
                wallet_alert_callback callback = {}, wallet_bridge_options options = {});
  ~wallet_plugin() override;

  lt::feature_flags_t implemented_features() override;
  std::shared_ptr<lt::torrent_plugin> new_torrent(const lt::torrent_handle& h,
                                                  lt::client_data_t) override;
  void added(const lt::session_handle& ses) override;
  void abort() override;
  void on_alert(const lt::alert* a) override;
  std::uint64_t get_unchoke_priority(const lt::peer_connection_handle& peer) override;

  void set_swarm_percent(int percent) { m_swarm_percent.store(percent); }
  int swarm_percent() const { return m_swarm_percent.load(); }
  // The network context all of the plugin's work runs on.
  boost::asio::io_context& context() { return m_bridge.context(); }
  // Network thread.
  wallet_bridge& bridge() { return m_bridge; }
  lt::session_handle& session() { return m_session; }
  wallet_stats stats_for(const lt::torrent_handle& h);
  void forget_torrent(const lt::torrent_handle& h, const wallet_torrent* t);

 private:
  wallet_bridge m_bridge;
  lt::session_handle m_session;
  std::map<lt::torrent_handle, std::weak_ptr<wallet_torrent>> m_torrents;
  int m_unchoked_counter = -1;
  int m_unchoked_peers = 0;
  std::atomic<int> m_swarm_percent{100};
};

// Whether a torrent with this info-hash takes part at `percent`.
bool selected_by_swarm_percent(const lt::sha1_hash& info_hash, int percent);

}  // namespace pelmo::wallet
