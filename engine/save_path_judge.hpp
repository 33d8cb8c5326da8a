#pragma once
// Whether an entry on the way to a torrent's files may be used, and the walk of a
// save path that asks it of every entry from the root down.
//
// One that another user owns is not used. In a download folder others can write
// (a shared 1777 or group folder), such a link sends the torrent's files wherever
// its owner points it, our home folder say; the kernel's protected_symlinks
// covers only sticky folders, and only where it is switched on. Their folder may
// hold such links, or get them at any time, and their file they read and rewrite
// after we wrote our download into it. Our own entries are our own choice and are
// used (our links followed), and so are root's: no other user can make them, and
// a file system that keeps no owners (FAT or NTFS mounted for everyone) shows all
// of its entries, ours too, as root's.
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
// them, so they pass this rule (`session::make_download_folder`).
//
// The save path is walked from the root down (`session::walk_path`), each entry
// opened without following it: another user's link on the way is not followed,
// another user's folder not used, and an entry that lies in a folder others may
// replace it in is not trusted; our own links (and root's) are followed and their
// targets walked in turn. Missing folders of the save path are made on the way.
// A save path is walked at its first use and again once anything on its way
// changed (`kept_walks`). Entries are made without following anything at their
// names, so a link planted after the look finds the name taken.
//
// Free functions for any thread.
#include <string>

#include "engine/top_entry_error.hpp"
#include "session/owned_fd.hpp"

namespace pelmo::engine {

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

// What stands at `path` in the folder open at `dir`, a link at its end not
// followed.
top_state top_state_in(int dir, const std::string& path);
// Makes the folder `path` in `dir` when nothing is there; what stands there then.
top_state make_top_folder_in(int dir, const std::string& path);
// Makes an empty file at `path` in `dir` when nothing is there; what stands there
// then.
top_state make_top_file_in(int dir, const std::string& path);

}  // namespace pelmo::engine
