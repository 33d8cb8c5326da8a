/*
 * Moves a damaged database aside with the shared helper, then renames each of its journal files to
 * the kept name plus the same suffix.
 */
#include "storage/damaged_file.hpp"

#include <unistd.h>

#include "session/damaged_file.hpp"

namespace pelmo::storage {

std::string move_damaged_database_aside(const std::string& path, std::error_code& ec) {
  std::string kept = session::move_damaged_file_aside(path, ec);
  // An empty name means the database itself stayed in place, so its journals are left beside it.
  if (kept.empty()) return kept;
  for (const char* suffix : database_journal_suffixes) {
    const std::string journal = path + suffix;
    std::error_code journal_ec;
    // A journal that does not exist is the usual case and needs nothing.
    if (!session::rename_no_replace(journal, kept + suffix, journal_ec) &&
        journal_ec != std::errc::no_such_file_or_directory)
      ::unlink(journal.c_str());
  }
  return kept;
}

}  // namespace pelmo::storage
