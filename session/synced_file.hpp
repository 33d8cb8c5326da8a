#pragma once
// Files of the program's own that must be on the disk when the call returns: a
// new file written whole and synced, and the folder entry that names it. Plain
// functions; any thread.
#include <string>
#include <system_error>
#include <vector>

namespace pelmo::session {

// Writes the whole buffer to a new file at `path` (mode 0600; anything left there
// is replaced, never through a link) and syncs it to disk. On failure nothing is
// left at `path`.
bool write_synced(const std::string& path, const std::vector<char>& bytes, std::error_code& ec);
// Syncs the folder holding `path`, so that a file made, renamed or removed there
// stays so; a failure loses nothing already written.
void sync_folder_of(const std::string& path);
// Replaces the file at `path` by `bytes` in one step a power cut can't tear: a
// synced temporary file beside it ("<path>.tmp") renamed over it, then the folder
// synced. On failure the old file is left as it was and no temporary remains.
bool replace_synced(const std::string& path, const std::vector<char>& bytes, std::error_code& ec);

}  // namespace pelmo::session
