#pragma once
// Keeps a damaged data file for the user instead of letting a fresh one replace
// it: the file is renamed beside itself, never over a copy kept earlier. Every
// data file the program sets aside (the stores, the settings, the accounts, the
// registry's hive) goes through here. Stateless; thread-safe.
#include <string>
#include <system_error>

namespace pelmo::session {

// Renames `path` to the first free name of `path` + ".damaged", ".damaged.2",
// ".damaged.3", ... Returns the new name, or an empty text with `ec` set when the
// file could not be moved (it is then left where it was).
std::string move_damaged_file_aside(const std::string& path, std::error_code& ec);

// Renames `from` to `to` unless something already exists at `to`; false with
// `ec` set otherwise (EEXIST when `to` is taken).
bool rename_no_replace(const std::string& from, const std::string& to, std::error_code& ec);

}  // namespace pelmo::session
