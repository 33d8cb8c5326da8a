#pragma once
// Making a new .torrent from local files for the web API: the file list, the
// hashing, the bencoded result and writing it. Free functions without state, safe
// from any thread; hashing blocks the caller until every piece is read.
#include <string>
#include <vector>

#include <libtorrent/file_storage.hpp>

namespace pelmo::webui {

struct torrent_creation {
  bool priv = false;
  std::string comment;                // empty: none
  std::vector<std::string> trackers;  // the n-th in tier n
  std::vector<std::string> web_seeds;
};

// The answer's text for a .torrent file that would land in the data folder.
inline constexpr char torrent_file_in_data_folder_message[] =
    "The torrent file can't be inside the program's data folder";
// The answer's text for files to share that are, hold or lie in the data folder:
// anyone with the torrent's hash could fetch the users, settings and store.
inline constexpr char torrent_source_in_data_folder_message[] =
    "The files to share can't be in or hold the program's data folder";

// The folder part of `path` with its trailing separator ("/" or "\"), after one
// trailing separator of `path` itself is dropped; empty when there is none.
std::string parent_folder_of(const std::string& path);

// Every file below `source` (or `source` itself when it is a file), leaving out
// each file and folder whose own name begins with "." (`source` included).
lt::file_storage collect_torrent_files(const std::string& source);

// Hashes the files (read relative to `parent`) into a v1-only torrent and
// returns it bencoded. Throws lt::system_error when reading fails.
std::vector<char> build_torrent(lt::file_storage& files, const std::string& parent,
                                const torrent_creation& options);

// Writes `bytes` to the file `target` whole or not at all: into a new file
// beside it, synced and renamed over it once written, the folder synced too, so
// that a failure leaves a file there as it was and a power cut after the return
// leaves the new one; a link at `target` is replaced, not followed. The file's
// mode is the user's umask's, as for any file the user makes. A folder that lies
// in the data folder (as opened, by device and inode) is refused with "permission
// denied". Throws std::system_error.
void write_torrent_file(const std::string& target, const std::vector<char>& bytes);

}  // namespace pelmo::webui
