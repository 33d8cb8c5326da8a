#pragma once
// Second names that keep a torrent's files through the engine's move across file
// systems. The engine copies each file to the new folder and deletes the source,
// and never syncs the copies: a power cut soon after can leave the copies zeros
// with the sources gone. Before the move is handed to the engine, each source on
// another file system than the new folder (and the part file) gets a hidden hard
// link in its own folder. Writes that reach the source before the move land in it
// too (one inode), and the engine's delete takes only the other name. Once the
// copies are synced the kept names go (before the move is stored as ended); a
// start that finds the move still stored as running puts them back.
//
// A move on one file system renames: the data stays in its inode and needs no
// second name.
//
// Free functions without state, safe from any thread; they block on the disk.
#include <string>

#include <libtorrent/file_storage.hpp>
#include <libtorrent/info_hash.hpp>
#include <libtorrent/sha1_hash.hpp>

#include "engine/left_files.hpp"

namespace pelmo::engine {

// The hash the engine names a torrent's storage by (and with it the part file
// and the kept names).
lt::sha1_hash storage_id(const lt::info_hash_t& ids);

// The kept name of the part file, beside it in the save folder.
std::string kept_part_file_name(const lt::sha1_hash& id);

// What keep_sources did: `kept` files got their second name; `error` is the errno
// of the first file that got none (`failed` its path), 0 when all did.
struct kept_sources {
  int kept = 0;
  int error = 0;
  std::string failed;
};

// Whether a link that failed with `error` tells a file system without hard links:
// a move there goes as it would without kept names.
bool no_hard_links(int error);

// Gives each regular file of `files` under `base`, and the part file of storage
// `id`, that lies on another file system than the folder `target`, its kept name
// ".<storage hash>.<file index>.kept" in its own folder (a name the engine's
// files cannot take without knowing the hash of the list that holds them), then
// syncs the folders that hold them.
kept_sources keep_sources(const lt::file_storage& files, const std::string& base,
                          const std::string& target, const lt::sha1_hash& id);

// What put_back_kept did.
struct put_back {
  int restored = 0;  // kept names that took their file's place again
  int dropped = 0;   // kept names deleted beside their own file
  int error = 0;     // the errno of the first that failed, `failed` its path
  std::string failed;
};

// Settles the kept names of storage `id` under `base`: one whose file is missing
// takes its place again; one beside its own file (the same inode) goes. Beside
// another file (a copy the engine made back when the move failed): with
// `kept_wins` (the move is still stored as running, so that copy was never
// synced) the kept one takes its place, else that copy is synced and the kept
// name goes. Only regular files of this user are touched. The folders are synced.
put_back put_back_kept(const lt::file_storage& files, const std::string& base,
                       const lt::sha1_hash& id, bool kept_wins);

// Deletes the kept names of storage `id` under `base`, and the torrent's folders
// there that this empties, by the rules of delete_left_files, synced; call it only
// once the copies the move made are on the disk.
left_deletes drop_kept(const lt::file_storage& files, const std::string& base,
                       const lt::sha1_hash& id);

}  // namespace pelmo::engine
