#pragma once
// What a removal with the files or a move of them leaves on the disk when a power
// cut takes back the deletes the file system had not yet written: the folders the
// deletes (and a move's new files) touched are synced before the stored row says
// the work is done, and the next start deletes what such a cut left.
//
// Free functions without state, safe from any thread; they block on the disk.
#include <string>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/file_storage.hpp>

namespace pelmo::engine {

// The files of the stored torrent `p` as its storage names them (renamed files at
// their new names); empty without metadata. The names lie in `p.ti`, which must
// outlive the copy.
lt::file_storage stored_files(const lt::add_torrent_params& p);

// Syncs every folder on the way to `files` under `base`: each file's own folder,
// every folder above it up to `base`, and the folder holding `base`. The entry of a
// file, and of a folder made or removed, lies in the folder above it, so once this
// returns the files made, moved or deleted there stay so after a power cut.
// Folders that are gone are skipped. 0, or the errno of the first that failed.
int sync_folders_of(const lt::file_storage& files, const std::string& base);

// Deletes what is left of `files` under `base`, then removes the folders on their
// way that this emptied, and syncs them (sync_folders_of). Only this user's
// regular files and links are deleted, reached without following any link below
// `base`; with `whole_at` not empty, only those whose copy under `whole_at` is
// whole (a regular file of the file's size). The number of files deleted.
int delete_left_files(const lt::file_storage& files, const std::string& base,
                      const std::string& whole_at = std::string());

}  // namespace pelmo::engine
