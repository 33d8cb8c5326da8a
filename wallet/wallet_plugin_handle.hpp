#pragma once
// The host's weak handle to the wallet engine plugin; empty until a wallet launch
// creates the plugin, and every operation does nothing while it is empty.
// Called from the main thread and the pumping thread.
#include <cstdint>
#include <string>

#include <libtorrent/torrent_handle.hpp>

namespace libtorrent {
struct wallet_stats {
  std::string version;
  std::int64_t first = 0;
  std::int64_t second = 0;
  std::int64_t third = 0;
  std::uint8_t flags[4] = {0, 0, 0, 0};
};
}  // namespace libtorrent

class wallet_plugin_handle {
 public:
  void stop() {}
  void set_swarm_percent(int) {}
  libtorrent::wallet_stats get_stats(const lt::torrent_handle&) { return {}; }
};
