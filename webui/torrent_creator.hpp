#pragma once
// Making a new .torrent from local files for the web API: the file list, the
// hashing, the bencoded result and writing it. Free functions without state, safe
// from any thread; the walk and the hashing block the caller until done, or until
// the stop flag they are given is set.
#include <atomic>
#include <cstddef>
#include <stdexcept>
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

// How far the walk of the files to share goes before it is refused.
struct torrent_walk_limits {
  std::size_t max_entries = 200'000;  // entries read, in all folders
  std::size_t max_depth = 64;         // folders below the one shared
};

// Why the files to share were refused, or the work given up; what() is the
// answer's text.
class torrent_source_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Every regular file below `source` (or `source` itself when it is a file), links
// followed, leaving out each file and folder whose own name begins with "."
// (`source` included) and whatever is neither a file nor a folder. Each folder is
// walked once: one reached again (a link back up, or a second way to it) is
// refused, as is a walk past `limits`, each with a torrent_source_error naming it;
// so is a walk that finds `stop` set.
lt::file_storage collect_torrent_files(const std::string& source,
                                       const torrent_walk_limits& limits = {},
                                       const std::atomic<bool>* stop = nullptr);

// Hashes the files (read relative to `parent`) into a v1-only torrent and
// returns it bencoded. Throws lt::system_error when reading fails (a file that
// shrank, or is no longer a regular file), torrent_source_error when `stop` is
// set meanwhile.
std::vector<char> build_torrent(lt::file_storage& files, const std::string& parent,
                                const torrent_creation& options,
                                const std::atomic<bool>* stop = nullptr);

// Writes `bytes` to the file `target` whole or not at all: into a new file
// beside it, synced and renamed over it once written, the folder synced too, so
// that a failure leaves a file there as it was and a power cut after the return
// leaves the new one; a link at `target` is replaced, not followed. The file's
// mode is the user's umask's, as for any file the user makes. A folder that lies
// in the data folder (as opened, by device and inode) is refused with "permission
// denied". Throws std::system_error.
void write_torrent_file(const std::string& target, const std::vector<char>& bytes);

}  // namespace pelmo::webui
