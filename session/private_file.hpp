#pragma once
// The program's own files and folders (in the data folder: settings, databases,
// the log, state) are for this user alone whatever the umask is, which the
// program leaves as the user set it for the files the user asks for. Any thread.
#include <string>
#include <system_error>

namespace pelmo::session {

// Creates the file `path` (never through a link) when it is missing, empty, and
// gives it mode 0600; an existing file keeps its content and is narrowed to
// 0600. For files another library opens or creates after this call (SQLite's
// database, whose -wal and -shm files take its mode; the log).
bool make_private_file(const std::string& path, std::error_code& ec);

// Creates the folder `folder` and its missing parents, each with mode 0700; the
// folders that exist already are left as they are. False with `ec` when a part
// cannot be made or `folder` is no folder.
bool make_private_folders(const std::string& folder, std::error_code& ec);

// As make_private_folders, each new folder writable by this user alone (0755, less
// what the umask takes): for the folders made for a torrent's files, which no one
// else may add to.
bool make_own_folders(const std::string& folder, std::error_code& ec);

}  // namespace pelmo::session
