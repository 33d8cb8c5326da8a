#pragma once
// Per-torrent wallet statistics, a plain value.
#include <cstdint>
#include <string>

namespace pelmo::wallet {

struct wallet_stats {
  std::string wallet_version;
  std::int64_t bytes_uploaded_to_wallet_peers = 0;
  std::int64_t bytes_from_wallet_peers = 0;
  std::int64_t bytes_from_other_peers = 0;
  bool has_wallet_torrent = false;
  std::uint8_t wallet_status = 0;
};

}  // namespace pelmo::wallet
