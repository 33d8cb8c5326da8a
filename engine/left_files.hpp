#pragma once
// What a removal with the files or a move of them leaves on the disk when a power
// cut takes back the deletes the file system had not yet written: the folders the
// deletes (and a move's new files) touched are synced before the stored row says
// the work is done, and the next start deletes what such a cut left.
//
// The start's deletes go by the rules of every other delete of a torrent's files:
// the folder is reached by the walk of its path from the root (`save_path_judge`),
// which refuses another user's link or folder on the way and a way through a
// folder others may replace entries in; a torrent with a file in the program's
// data folder deletes nothing; below the folder nothing is followed.
//
// Free functions without state, safe from any thread; they block on the disk.
#include <string>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/torrent_info.hpp>

namespace pelmo::engine {

// The files of the stored torrent `p` as its storage names them (renamed files at
// their new names); empty without metadata. The names lie in `p.ti`, which must
// outlive the copy.
lt::file_storage stored_files(const lt::add_torrent_params& p);

// Whether `a` and `b` name one folder: the same text, or the same device and inode
// (a trailing "/", a link to it). A missing folder is only itself.
bool same_folder(const std::string& a, const std::string& b);

// Syncs every folder on the way to `files` under `base`: each file's own folder,
// every folder above it up to `base`, and the folder holding `base`. The entry of a
// file, and of a folder made or removed, lies in the folder above it, so once this
// returns the files made, moved or deleted there stay so after a power cut.
// Folders that are gone are skipped. 0, or the errno of the first that failed.
int sync_folders_of(const lt::file_storage& files, const std::string& base);

// A move's new copy of the files: a file left in the old folder is the torrent's
// only when its bytes hash to the torrent's pieces (the parts of a piece that lie
// in other files read from this copy), and it is not this copy's file itself.
struct new_copy {
  std::string folder;
  const lt::torrent_info* info = nullptr;  // the piece hashes; nothing goes without them
};

// What the deletes of `delete_left_files` did.
struct left_deletes {
  int deleted = 0;       // files deleted
  int failed = 0;        // files the file system would not delete (or let us look at)
  bool refused = false;  // the folder was not reached by the rules above: nothing deleted
  // Empty once every delete is done and on the disk; else the refusal's text,
  // naming the entry at fault, or the first failure: the entry and its error.
  std::string why;
};

// Deletes what is left of `files` under `base`, then removes the folders on their
// way that this emptied, and syncs them (sync_folders_of). Only this user's
// regular files and links are deleted, in folders of ours (or root's); with
// `moved` only the torrent's own bytes left beside a whole new copy (see
// `new_copy`). An entry that is gone, or that is not of ours to delete, is no
// failure.
left_deletes delete_left_files(const lt::file_storage& files, const std::string& base,
                               const new_copy* moved = nullptr);

}  // namespace pelmo::engine
