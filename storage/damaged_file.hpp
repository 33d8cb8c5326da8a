#pragma once
// Keeps a damaged data file for the user instead of letting a fresh one replace
// it: the file is renamed beside itself, never over a copy kept earlier.
// Stateless; thread-safe.
#include <string>
#include <system_error>

namespace pelmo::storage {

// The files SQLite keeps beside a database at its name plus one of these.
inline constexpr const char* database_journal_suffixes[] = {"-journal", "-wal", "-shm"};

// Renames `path` to the first free name of `path` + ".damaged", ".damaged.2",
// ".damaged.3", ... Returns the new name, or an empty text with `ec` set when the
// file could not be moved (it is then left where it was).
std::string move_damaged_file_aside(const std::string& path, std::error_code& ec);

// Like move_damaged_file_aside() for an SQLite database: its journal files
// ("-journal", "-wal", "-shm") follow it under the new name, and one that cannot
// follow is deleted, so that it is never played into the fresh database made at
// `path` afterwards.
std::string move_damaged_database_aside(const std::string& path, std::error_code& ec);

// Renames `from` to `to` unless something already exists at `to`; false with
// `ec` set otherwise (EEXIST when `to` is taken).
bool rename_no_replace(const std::string& from, const std::string& to, std::error_code& ec);

}  // namespace pelmo::storage
