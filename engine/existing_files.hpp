#pragma once
// Whether files already in a folder are a torrent's own data. A move that keeps
// existing files must not hand the engine a file that is not: the engine would
// write the torrent's pieces over it. Any thread; reads the files.
#include <cstdint>
#include <string>

#include <libtorrent/file_storage.hpp>
#include <libtorrent/torrent_info.hpp>

namespace pelmo::engine {

// The first file of `ti` that already exists under `folder` and is not wholly
// this torrent's data: not a regular file (a link counts as not), of another
// size, or touched by a piece that does not match the torrent's hash when read
// from `folder` (pad files as zeros); or the first file below the torrent's
// folder (or its one file) when another user's link, folder or file stands there
// (see `top_entries`). -1 when every existing file is the torrent's data. Without
// piece hashes (a v2-only torrent) any existing file counts. Reads one piece at a
// time.
lt::file_index_t first_foreign_file(const lt::torrent_info& ti, const std::string& folder);

// How much of `files` lies under `folder`: the regular files at their places (a
// link is not followed) and their bytes, each counted up to its size in the
// torrent; `bytes` is -1 when none is there.
struct held_files {
  int files = 0;
  std::int64_t bytes = -1;
};
held_files files_held(const lt::file_storage& files, const std::string& folder);

}  // namespace pelmo::engine
