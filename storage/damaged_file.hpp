#pragma once
// Keeps a damaged SQLite database for the user with its journal files, as
// session/damaged_file keeps any other data file. Stateless; thread-safe.
#include <string>
#include <system_error>

namespace pelmo::storage {

// The files SQLite keeps beside a database at its name plus one of these.
inline constexpr const char* database_journal_suffixes[] = {"-journal", "-wal", "-shm"};

// session::move_damaged_file_aside() for an SQLite database: its journal files
// ("-journal", "-wal", "-shm") follow it under the new name, and one that cannot
// follow is deleted, so that it is never played into the fresh database made at
// `path` afterwards.
std::string move_damaged_database_aside(const std::string& path, std::error_code& ec);

}  // namespace pelmo::storage
