#pragma once
// The entries of a torrent's paths in its save path, at every depth, as they were
// last seen: its folder (or its one file), the folders below it and, when asked,
// its files; each judged by `save_path_judge`'s rule, the refused one named by
// its error (`top_entry_error`). A refusal for folders others may write names all
// of them at once, with one command that mends them. In a sticky shared folder
// the disk I/O makes each file before the engine would (see plain_file_disk_io).
//
// Looking is one lstat per folder (and per file when asked), after the save
// path's walk (kept, see `kept_walks`). Before the first write below a missing
// entry the entries on its way are made here (folders, or an empty file at the
// top) without following anything at their names, so a link planted after the
// look finds the name taken: the engine opens its files by path, after us.
//
// One `top_entries` is used by one thread at a time (the disk I/O's, on the
// engine's network thread); it holds no descriptor between calls.
#include <cstddef>
#include <string>
#include <unordered_map>

#include <boost/system/error_code.hpp>
#include <libtorrent/file_storage.hpp>

#include "engine/save_path_judge.hpp"
#include "engine/top_entry_error.hpp"

namespace pelmo::engine {

// Whether file `i` of `files` lies in the save path as a file of its own: pad
// files lie nowhere, the torrent's own links are made apart, and a file renamed
// to an absolute path is not in the save path.
bool lies_in_save_path(const lt::file_storage& files, lt::file_index_t i);

// A file of a torrent below another user's entry, and the error that says so.
struct foreign_top {
  lt::file_index_t file{-1};  // -1: none
  boost::system::error_code why;
  bool none() const { return file == lt::file_index_t(-1); }
};

// The entries of one torrent as they were last seen.
class top_entries {
 public:
  // Walks `save_path` (making what is missing of it with `make_save_path`) and
  // looks at the entries of `files` (pad files and links left out) in it, each
  // folder once, and with `leaves` each file too: the first file at or below
  // another user's entry, or the first file when the save path is refused; none
  // when no file is.
  foreign_top look(const lt::file_storage& files, const std::string& save_path, bool leaves = false,
                   bool make_save_path = false);
  // Whether every folder and top entry was there when last looked at or made:
  // then writes need nothing more from here.
  bool all_present() const { return m_missing == 0; }
  // Makes the entries on the way to file `i` that were missing (see
  // `claim_top`; the top entry of a file lying in the save path itself only with
  // `top_file`); the error when another user's entry stands there, else none.
  boost::system::error_code claim(const lt::file_storage& files, lt::file_index_t i,
                                  const std::string& save_path, bool top_file = true);
  // The error when another user's entry stands on the way to file `i` now (its
  // top entry and the folders below it), else none.
  boost::system::error_code foreign_now(const lt::file_storage& files, lt::file_index_t i,
                                        const std::string& save_path) const;

 private:
  // Each entry on the way to the files, by its path in the save path ("X",
  // "X/sub"); a file lying in the save path itself is its own top entry.
  std::unordered_map<std::string, top_state> m_entries;
  std::size_t m_missing = 0;  // entries not present
};

}  // namespace pelmo::engine
