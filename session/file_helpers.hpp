#pragma once
// Small file and info-hash helpers shared by the host and the stores. Thread-safe.
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include <libtorrent/info_hash.hpp>
#include <libtorrent/sha1_hash.hpp>
#include <libtorrent/torrent_handle.hpp>

namespace pelmo::session {

enum class load_file_result : int {
  ok = 0,            // the whole file is in the buffer
  open_failed = -1,  // open or its look failed; ec holds errno
  too_large = -2,    // larger than `limit`; the buffer untouched
  short_read = -3,
  not_own_file = -4,  // a link, pipe, device, folder or another user's file: not
                      // read; ec (not_own_file_category) says which
};
// Reads a file of the program's own (open_own_regular_file): whatever else stands
// at `path` is never followed, waited on or trusted. `ec` is cleared first, so it
// is set only with open_failed and not_own_file.
load_file_result load_file(const std::string& path, std::vector<char>& buffer, std::error_code& ec,
                           int limit);
enum class write_file_result : int {
  ok = 0,            // the whole buffer is in the file
  open_failed = -1,  // the file could not be opened for writing
  short_write = -3,  // a write or the close failed; the file may be partial
};
// The file holds the program's own state: mode 0600, never written through a link.
write_file_result write_file(const std::string& path, const std::vector<char>& bytes);
// Paths are UTF-8 on this system already.
std::string to_fs_narrow(const std::u16string& wide);

// The 20-byte id of a torrent everywhere in the program: v1 when the torrent has
// one, else the best (truncated v2) hash.
lt::sha1_hash torrent_id(const lt::info_hash_t& hashes);
lt::sha1_hash torrent_id(const lt::torrent_handle& handle);

std::string info_hash_hex(const lt::sha1_hash& hash);    // 40 lower-case digits
std::string info_hash_bytes(const lt::sha1_hash& hash);  // 20 raw bytes
// Parses 40 hex digits (either case); false when the text is not one.
bool parse_info_hash_hex(const std::string& hex, lt::sha1_hash& out);

}  // namespace pelmo::session
