#pragma once
// The wallet's numbers for the peers that speak its extension. A number is given
// once per registration and stays until the peer disconnects or the link starts
// anew; the registry holds the peers weakly (the engine owns them), and one that
// has gone is dropped when it is next looked up.
//
// Threads: the bridge's, on the network thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "wallet/qz_peer.hpp"

namespace pelmo::wallet {

class wallet_peer_registry {
 public:
  // The next free number from where the last one was given.
  std::int32_t add(const std::shared_ptr<qz_peer>& peer);
  // The peer with `number`, when there is one and it is still alive.
  std::shared_ptr<qz_peer> find(const std::optional<std::int32_t>& number);
  bool contains(std::int32_t number) const { return m_peers.count(number) != 0; }
  // Every registered peer still alive.
  std::vector<std::shared_ptr<qz_peer>> alive() const;
  void erase(std::int32_t number) { m_peers.erase(number); }
  void clear() { m_peers.clear(); }

 private:
  std::uint32_t m_next = 0;  // the number to try first
  std::unordered_map<std::int32_t, std::weak_ptr<qz_peer>> m_peers;
};

}  // namespace pelmo::wallet
