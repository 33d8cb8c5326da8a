#pragma once
// The entries of a torrent's paths in its save path, at every depth: its folder
// (or its one file), the folders below it and, when asked, its files. One that
// another user owns is not used. In a download folder others can write (a shared
// 1777 or group folder), such a link sends the torrent's files wherever its owner
// points it, our home folder say; the kernel's protected_symlinks covers only
// sticky folders, and only where it is switched on. Their folder may hold such
// links, or get them at any time, and their file they read and rewrite after we
// wrote our download into it. Our own entries are our own choice and are used
// (our links followed), and so are root's: no other user can make them, and a file
// system that keeps no owners (FAT or NTFS mounted for everyone) shows all of its
// entries, ours too, as root's.
//
// One rule for every folder from the root down to the files, the save folder and
// the torrent's own folders included: a folder others may write
// (`session::others_may_replace_in`: all users, a group that holds another
// account, or an access list entry for one) is used only when it is sticky, and
// then only the entries of ours or root's in it. Anyone who may write a folder
// that is not sticky may rename what is ours in it and plant their own link in
// its place between our look and the engine's open, which goes by path; in a
// sticky folder only an entry's owner may rename or remove it. A user's own
// private group is no other user. The folders made here get the mode the umask
// gives, as other programs' do, and the sticky bit when others may then write
// them, so they pass this rule (`session::make_download_folder`); in a sticky
// shared folder the disk I/O makes each
// file before the engine would (see plain_file_disk_io). A refusal for folders
// others may write names all of them at once, with one command that mends them.
//
// The save path is walked from the root down (`session::walk_path`), each entry
// opened without following it: another user's link on the way is not followed,
// another user's folder not used, and an entry that lies in a folder others may
// replace it in is not trusted; our own links (and root's) are followed and their
// targets walked in turn. Missing folders of the save path are made on the way.
//
// Looking is one lstat per folder (and per file when asked). A save path is
// walked at its first use and again once anything on its way changed: where the
// kernel tells of changes on its way (`session::walk_watch`), using it again
// costs a few system calls whatever its depth, elsewhere one per entry. Before
// the first write below a missing entry the entries on its way are made here
// (folders, or an empty file at the top) without following anything at their
// names, so a link planted after the look finds the name taken: the engine opens
// its files by path, after us.
//
// The errors name the entry at fault by its path and say how to mend it: each
// carries its own text (its category), kept for the process's life, one per
// entry refused.
//
// Free functions for any thread; one `top_entries` is used by one thread at a time
// (the disk I/O's, on the engine's network thread).
#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/system/error_code.hpp>
#include <libtorrent/file_storage.hpp>

#include "session/owned_fd.hpp"

namespace pelmo::engine {

enum class top_state : unsigned char {
  missing,         // nothing there, or it could not be made
  present,         // a folder, a file or a link of our own (or root's)
  foreign_link,    // a symbolic link another user owns
  foreign_folder,  // a folder another user owns
  foreign_file,    // a file (or anything else but a folder or a link) another user owns
  open_folder,     // a folder of ours (or root's) that others may write
  exposed,  // on the way to the save path, in a folder others may write without the sticky bit
};

// A save path as walked: its folder open when it was reached and may be used,
// else why not and where.
struct walked_path {
  session::owned_fd dir;
  top_state state = top_state::missing;  // present: `dir` is open
  std::string at;                        // the entry at fault
  bool above = false;                    // a folder above the save folder
};

// Walks `save_path` from the root as the kernel resolves it (a relative one from
// the working folder), as above: the folder to reach the torrent's entries
// through, or why there is none. Missing folders are made on the way with `make`.
walked_path walk_save_path(const std::string& save_path, bool make);

// Whether `state` is another user's entry (or counts as one), which is not used.
bool is_foreign(top_state state);

// What stands at `name` in `folder`, a link there not followed (links in `folder`
// itself are: the user chose it).
top_state top_state_at(const std::string& folder, const std::string& name);

// What the folder open at `dir` (O_PATH is enough) is by the rule above, as an
// entry on the way to a torrent's files: `present` when it may be used.
top_state folder_state(int dir);

// Makes `name` in `folder` (a folder with `as_folder`, made as above, else an
// empty file) when nothing is there, never through a link at that name;
// `folder` is made first when missing, walked as a save path. What stands there
// then (or what stops the walk).
top_state claim_top(const std::string& folder, const std::string& name, bool as_folder);

// The error a torrent stops with when `state` stands at `path` (for `exposed`, the
// folder others may write; with `above`, a folder on the way to the save folder):
// its text names the path and how to mend it. None for `missing` and `present`.
boost::system::error_code foreign_entry_error(top_state state, const std::string& path,
                                              bool above = false);
// The error naming every folder of `paths` that others may write (`open_folder`),
// with the one command that mends them all; none when there is none.
boost::system::error_code open_folders_error(const std::vector<std::string>& paths);
// The state an error of `foreign_entry_error` tells; `present` for any other error.
top_state fault_of(const boost::system::error_code& error);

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
