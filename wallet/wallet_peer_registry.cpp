/*
 * Hands out the wallet's peer numbers and resolves a number back to a live peer, dropping a dead
 * entry when a lookup runs into it.
 */
#include "wallet/wallet_peer_registry.hpp"

namespace pelmo::wallet {

std::int32_t wallet_peer_registry::add(const std::shared_ptr<qz_peer>& peer) {
  auto number = static_cast<std::int32_t>(m_next);
  while (m_peers.count(number)) number = static_cast<std::int32_t>(++m_next);
  m_next = static_cast<std::uint32_t>(number) + 1;
  m_peers.emplace(number, peer);
  return number;
}

std::shared_ptr<qz_peer> wallet_peer_registry::find(const std::optional<std::int32_t>& number) {
  if (!number) return nullptr;
  auto it = m_peers.find(*number);
  if (it == m_peers.end()) return nullptr;
  auto p = it->second.lock();
  // find() erases a dead entry it meets. alive() is const, so it only skips dead entries and
  // leaves them in place.
  if (!p) m_peers.erase(it);
  return p;
}

std::vector<std::shared_ptr<qz_peer>> wallet_peer_registry::alive() const {
  std::vector<std::shared_ptr<qz_peer>> out;
  for (const auto& entry : m_peers)
    if (auto p = entry.second.lock()) out.push_back(std::move(p));
  return out;
}

}  // namespace pelmo::wallet
