#pragma once
// The id a torrent goes by everywhere in the program, and its text forms.
// Thread-safe.
#include <string>

#include <libtorrent/info_hash.hpp>
#include <libtorrent/sha1_hash.hpp>
#include <libtorrent/torrent_handle.hpp>

namespace pelmo::engine {

// The 20-byte id of a torrent everywhere in the program: v1 when the torrent has
// one, else the best (truncated v2) hash.
lt::sha1_hash torrent_id(const lt::info_hash_t& hashes);
lt::sha1_hash torrent_id(const lt::torrent_handle& handle);

std::string info_hash_hex(const lt::sha1_hash& hash);    // 40 lower-case digits
std::string info_hash_bytes(const lt::sha1_hash& hash);  // 20 raw bytes
// Parses 40 hex digits (either case); false when the text is not one.
bool parse_info_hash_hex(const std::string& hex, lt::sha1_hash& out);

}  // namespace pelmo::engine
