#pragma once
// The host's handle to the wallet engine plugin; empty until a wallet launch
// stores the plugin it created, and every operation does nothing (or returns
// empty statistics) while it is empty. Any thread: the pointer is guarded by a
// mutex, and the work that touches the bridge or the engine is dispatched to the
// session's network thread (inline when already there).
#include <chrono>
#include <memory>
#include <mutex>

#include <libtorrent/torrent_handle.hpp>

#include "wallet/wallet_alerts.hpp"
#include "wallet/wallet_stats.hpp"

namespace pelmo::wallet {

class wallet_plugin;

class wallet_plugin_handle {
 public:
  // How long get_stats waits for a network thread that no longer answers.
  static constexpr std::chrono::seconds stats_timeout{5};

  void reset(std::shared_ptr<wallet_plugin> plugin);
  std::shared_ptr<wallet_plugin> plugin() const;
  bool empty() const { return !plugin(); }

  void start();
  void stop();
  void set_swarm_percent(int percent);
  void set_alert_callback(pelmo::wallet::wallet_alert_callback callback);
  // Empty statistics when the plugin or the torrent is unknown, or when the
  // network thread does not answer within stats_timeout.
  wallet_stats get_stats(const lt::torrent_handle& h);

 private:
  mutable std::mutex m_mutex;
  std::shared_ptr<wallet_plugin> m_plugin;
};

}  // namespace pelmo::wallet
