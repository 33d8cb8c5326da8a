#pragma once
// Files of the program's own that must be on the disk when the call returns: a
// new file written whole and synced, and the folder entry that names it. Plain
// functions; any thread.
#include <string>
#include <vector>

#include <libtorrent/error_code.hpp>

namespace pelmo::storage {

// Writes the whole buffer to a new file at `path` (mode 0600; anything left there
// is replaced, never through a link) and syncs it to disk. On failure nothing is
// left at `path`.
bool write_synced(const std::string& path, const std::vector<char>& bytes,
                  libtorrent::error_code& ec);
// Syncs the folder holding `path`, so that a file made, renamed or removed there
// stays so; a failure loses nothing already written.
void sync_folder_of(const std::string& path);

}  // namespace pelmo::storage
