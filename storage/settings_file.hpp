#pragma once
// Reading and atomically replacing the settings file ("settings.dat") and its
// backup (the same path + ".bak"). Stateless; the settings store serialises calls.
#include <string>
#include <vector>

#include <libtorrent/bdecode.hpp>
#include <libtorrent/error_code.hpp>

namespace pelmo::storage {

namespace settings_file {

constexpr int max_file_size = 8000000;
constexpr int max_decode_depth = 1000;
constexpr int max_decode_tokens = 1000000;

std::string backup_path(const std::string& path);     // path + ".bak"
std::string temporary_path(const std::string& path);  // path + ".tmp"

enum class read_result : int {
  decoded = 0,
  // Missing, unreadable, larger than max_file_size, or something other than a file
  // of ours at the name (ec says which); a short read leaves ec clear.
  not_read = 1,
  not_bencoded = 2,  // ec set
};

// Reads and decodes the file at `path`. `root` points into `buffer`.
read_result read(const std::string& path, std::vector<char>& buffer, libtorrent::bdecode_node& root,
                 libtorrent::error_code& ec);

// True when the file at `path` would load: readable, within the size limit, valid
// bencoding with a dictionary at its root.
bool loads(const std::string& path);

// Makes `bytes` the new content of `path` without ever leaving the last good file
// without a copy: the bytes go to the temporary file (mode 0600, synced), the old
// file becomes the backup only when it loads (a corrupt one never replaces a good
// backup), then the temporary file is renamed over `path`. False with `ec` set when
// the new content could not be put in place; the old file and backup are then intact
// or the old file is the backup.
bool replace(const std::string& path, const std::vector<char>& bytes, libtorrent::error_code& ec);

}  // namespace settings_file

}  // namespace pelmo::storage
