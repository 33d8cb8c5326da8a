/*
 * Checks whether files already under a folder are a torrent's own data, and counts how much of a
 * torrent is there. first_foreign_file first asks top_entries about the entries at the top. It
 * then checks each existing file's type and size. For torrents with v1 hashes it also verifies
 * every piece the file touches through piece_matches, which rebuilds the piece from the folder and
 * compares its SHA-1. A piece shared by neighbouring files is verified only once.
 */
#include "engine/existing_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <vector>

#include <libtorrent/hasher.hpp>

#include "engine/top_entries.hpp"

namespace pelmo::engine {

namespace {

// Uses lstat, so a symbolic link is not a regular file; `size` is written only on success.
bool is_regular_file(const std::string& path, std::int64_t& size) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  size = st.st_size;
  return true;
}

bool piece_matches(const lt::torrent_info& ti, lt::piece_index_t piece, const std::string& folder,
                   std::vector<char>& buffer) {
  const lt::file_storage& files = ti.files();
  const int size = ti.piece_size(piece);
  // Zero-filled to this piece's own size, which is shorter for a short last piece, so pad-file
  // slices stay zeros without being read.
  buffer.assign(static_cast<std::size_t>(size), 0);
  std::size_t at = 0;
  for (const lt::file_slice& slice : files.map_block(piece, 0, size)) {
    char* out = buffer.data() + at;
    // `at` moves past every slice, pads included, so each file's bytes land at their own offset
    // within the piece.
    at += static_cast<std::size_t>(slice.size);
    if (files.pad_file_at(slice.file_index)) continue;
    std::int64_t file_size = 0;
    const std::string path = files.file_path(slice.file_index, folder);
    if (!is_regular_file(path, file_size) || file_size != files.file_size(slice.file_index))
      return false;
    std::ifstream in(path, std::ios::binary);
    in.seekg(slice.offset);
    if (!in.read(out, slice.size)) return false;
  }
  lt::hasher h(buffer.data(), static_cast<int>(buffer.size()));
  return h.final() == ti.hash_for_piece(piece);
}

}  // namespace

lt::file_index_t first_foreign_file(const lt::torrent_info& ti, const std::string& folder) {
  const lt::file_storage& files = ti.files();
  // What lies in or behind another user's entry is theirs, whatever it holds.
  const foreign_top below = top_entries().look(files, folder);
  if (!below.none()) return below.file;
  const bool hashed = ti.info_hashes().has_v1();
  std::set<lt::piece_index_t> matched;
  std::vector<char> buffer;
  for (const lt::file_index_t i : files.file_range()) {
    if (files.pad_file_at(i)) continue;
    const std::string path = files.file_path(i, folder);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;  // not there: nothing to keep
    std::int64_t size = 0;
    if (!is_regular_file(path, size) || size != files.file_size(i)) return i;
    if (size == 0) continue;
    if (!hashed) return i;
    // The pieces holding the first and last byte bound the check: with 16384-byte pieces, a
    // 30000-byte file at torrent offset 20000 covers pieces 1 to 3.
    const lt::peer_request first = files.map_file(i, 0, 1);
    const lt::peer_request last = files.map_file(i, size - 1, 1);
    for (lt::piece_index_t p = first.piece; p <= last.piece; ++p) {
      if (matched.count(p)) continue;
      if (!piece_matches(ti, p, folder, buffer)) return i;
      matched.insert(p);
    }
  }
  return lt::file_index_t(-1);
}

held_files files_held(const lt::file_storage& files, const std::string& folder) {
  held_files held;
  for (const lt::file_index_t i : files.file_range()) {
    std::int64_t size = 0;
    if (files.pad_file_at(i) || !is_regular_file(files.file_path(i, folder), size)) continue;
    ++held.files;
    // `bytes` starts at -1 for none, so the first file lifts it to 0 before adding: files of 10
    // and 5 bytes give 15.
    held.bytes = std::max<std::int64_t>(held.bytes, 0) + std::min(size, files.file_size(i));
  }
  return held;
}

}  // namespace pelmo::engine
