#pragma once
// Making a new .torrent from local files for the web API: the file list, the
// hashing, the bencoded result and writing it. Free functions without state, safe
// from any thread; the walk and the hashing block the caller until done, or until
// the stop flag they are given is set.
#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include <libtorrent/file_storage.hpp>

#include "session/walk_limits.hpp"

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

// Why the files to share were refused, or the work given up; what() is the
// answer's text.
class torrent_source_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The file list the engine's own walk makes of `source` (every entry below it, or
// `source` itself when it is not a folder), in the same order and with the same
// attributes, so that a torrent made of it equals the engine's: links are followed,
// each file and folder whose own name begins with "." (`source` included) is left
// out, an entry that is neither a file nor a folder is listed with the size it
// reports (none for pipes, sockets and devices), and a file's own mode (a link's,
// not its target's) gives its attributes. A folder reached twice
// by two links is walked twice, as the engine does. Refused with a
// torrent_source_error naming it: a folder that leads back into one holding it
// (which would never end), a walk past `limits`' entries or depth, and a walk that
// finds `stop` set.
lt::file_storage collect_torrent_files(const std::string& source,
                                       const pelmo::session::walk_limits& limits = {},
                                       const std::atomic<bool>* stop = nullptr);

// Hashes the files (read relative to `parent`) into a v1-only torrent and
// returns it bencoded; empty files are not opened. Throws lt::system_error when
// reading fails (a file that shrank, or is no longer a regular file),
// torrent_source_error when `stop` is set meanwhile.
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
