#pragma once
// A data file of the program's own that fails the rule of session/own_regular_file
// (a link, a named pipe, a device, a folder or another user's file stands at its
// name) is never used: it is renamed out of the way as a damaged file is (see
// session/damaged_file), with a line in the log, and the program makes a fresh one in its
// place. Plain functions; any thread.
#include <string>
#include <system_error>

#include <spdlog/logger.h>

namespace pelmo::storage {

// Renames what stands at `path` (`why`: what open_own_regular_file found there)
// aside and logs it at error level as `what` ("accounts file"). Gives the new
// name; empty (logged too) when it could not be moved.
std::string set_aside_not_own_file(const std::string& path, const std::error_code& why,
                                   const char* what, spdlog::logger& log);

// Looks at the SQLite database `path` and at its "-journal", "-wal" and "-shm"
// files before SQLite opens them: a database that fails the rule is set aside with
// its journal files, a journal file that fails it alone (SQLite would play it into
// the database). False when something that fails stays at one of the names (it
// could not be moved): the database must not be opened then.
bool set_aside_not_own_database(const std::string& path, const char* what, spdlog::logger& log);

// The name to hand SQLite, which opens with SQLITE_OPEN_NOFOLLOW, for the database
// at `path`: the folder by its real path (the data folder may lie below a link of
// the user's, which that flag would refuse), then the file's own name, which may
// be no link. `path` itself when its folder cannot be resolved.
std::string database_open_path(const std::string& path);

}  // namespace pelmo::storage
