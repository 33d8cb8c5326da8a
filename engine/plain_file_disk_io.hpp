#pragma once
// The engine's disk I/O with these changes:
// - files are never created executable. A torrent may mark files with the
//   executable attribute, and the engine would create them with the execute bit;
//   what peers send must never be runnable by being downloaded.
// - a torrent's symbolic links (the link attribute) are made here, each only
//   where the link and what it leads to lie within the torrent's own folder as
//   the file system resolves them when it is made; the others are left out.
// - a torrent with a file that would lie in the program's data folder (a save
//   path holding it, a link, a rename, a folder replaced by a link since) touches
//   no file: its check, reads, writes, moves, renames and deletions fail with
//   "permission denied" naming the file. Folders are told by device and inode:
//   each folder is looked at once, and before every read and write one system
//   call tells whether a file's folder is still the one looked at. The program's
//   own downloads, saved in the data folder's "updates", keep their files there.
// - a torrent with another user's symbolic link, folder or file on the way to its
//   files at any depth, from the root down, or a folder others may write that is
//   not sticky (see `top_entries`), touches no file either: its jobs fail with an
//   error that says so (its first check at once, started or not), and each looks
//   again, so a start after the mend goes on. The folders the engine would make
//   for it (before a write, for the check's empty files, for a file given a
//   priority, a rename or a move) are made here first, writable by us alone, and
//   so is its one file before the first write, and each file lying in a sticky
//   shared folder: nothing can be planted in them after the look.
// - given an `unsynced_files` list, each write lists its files there when it is
//   taken and tells it when it is done, and a moved or renamed file is listed at
//   its new path.
// - before a move to another file system, each source gets a hidden second name
//   that keeps its data until the copies are on the disk (see `kept_sources`);
//   the resume store deletes those names once it has synced the copies.
// - a new torrent's first check, when the engine's would end with nothing found
//   and nothing made (its files, part file and empty files are not there, no piece
//   claimed, no file made whole), is answered here, and the engine's storage is
//   set up by its own check before the first job handed to it: adding costs the
//   engine's disk threads nothing until a torrent has something on the disk. Every
//   later check (a recheck, which may follow a move still under way) is the
//   engine's.
// Everything else is the engine's default disk I/O.
// Built by the session on its own thread; every job and every new torrent comes on
// the engine's network thread (asserted), and nothing here is shared with another
// thread. A storage entry may go on whatever thread drops the engine's last
// reference to its torrent.
#include <memory>
#include <string>

#include <spdlog/logger.h>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/sha1_hash.hpp>

#include "engine/unsynced_files.hpp"

namespace pelmo::engine {

// The default disk I/O (or the one `inner` makes: tests hold its jobs back),
// wrapped as above; `unsynced` may be null. `logger` (may be null) hears of
// sources a move could not keep.
lt::disk_io_constructor_type plain_file_disk_io_constructor(
    std::shared_ptr<unsynced_files> unsynced = nullptr, lt::disk_io_constructor_type inner = {},
    std::shared_ptr<spdlog::logger> logger = nullptr);

// The first file of `files` (pad files and links left out) that, saved under
// `save_path`, would lie in the data folder (see `first_inside_data_folder`; a
// save path in the program's own downloads folder may keep files there); -1 when
// none would.
lt::file_index_t file_in_data_folder(const lt::file_storage& files, const std::string& save_path);

// The name of the part file the engine's storage keeps in a torrent's save folder
// (the pieces of files it does not download), for the storage named `id` (the
// info hash of its storage parameters).
std::string part_file_name(const lt::sha1_hash& id);

}  // namespace pelmo::engine
