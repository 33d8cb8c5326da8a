/*
 * Derives a torrent's 20-byte id from its info-hashes and converts such ids to and from hex text
 * and raw bytes, using the session hex helpers.
 */
#include "engine/torrent_id.hpp"

#include "session/hex.hpp"

namespace pelmo::engine {

lt::sha1_hash torrent_id(const lt::info_hash_t& hashes) {
  return hashes.has_v1() ? hashes.v1 : hashes.get_best();
}

lt::sha1_hash torrent_id(const lt::torrent_handle& handle) {
  return torrent_id(handle.info_hashes());
}

std::string info_hash_hex(const lt::sha1_hash& hash) {
  return session::to_hex(hash.data(), hash.size());
}

std::string info_hash_bytes(const lt::sha1_hash& hash) { return hash.to_string(); }

bool parse_info_hash_hex(const std::string& hex, lt::sha1_hash& out) {
  return session::from_hex(hex, out.data(), out.size());
}

}  // namespace pelmo::engine
