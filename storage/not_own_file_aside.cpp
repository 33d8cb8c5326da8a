/*
 * Checks a data file's name before it is opened and, when something not of ours stands there,
 * renames it aside through the damaged-file movers and logs it. For a database, the database name
 * is tested first and a failure there returns at once; only otherwise are the journal names
 * tested. The folder is resolved to its real path, but the file name is left for SQLite's
 * no-follow open to judge.
 */
#include "storage/not_own_file_aside.hpp"

#include <filesystem>

#include "session/damaged_file.hpp"
#include "session/own_regular_file.hpp"
#include "storage/damaged_file.hpp"

namespace pelmo::storage {

namespace {

// What stands at `path` when it is not a regular file of ours; clear when it is
// one, and when nothing or nothing readable stands there (SQLite's open tells).
std::error_code not_own_entry(const std::string& path) {
  std::error_code ec;
  // Only the error code is used; any failure that is_not_own_file does not flag comes back clear,
  // so SQLite's open reports it.
  session::open_own_regular_file(path, ec);
  return session::is_not_own_file(ec) ? ec : std::error_code();
}

std::string set_aside(const std::string& path, const std::error_code& why, const char* what,
                      spdlog::logger& log, bool database) {
  std::error_code move_ec;
  // The database goes through the database mover, a journal through the plain file mover.
  const std::string kept = database ? move_damaged_database_aside(path, move_ec)
                                    : session::move_damaged_file_aside(path, move_ec);
  if (kept.empty()) {
    log.error("{} [{}] is {}, not a file of ours, and could not be moved aside: {}", what, path,
              why.message(), move_ec.message());
  } else {
    log.error("{} [{}] is {}, not a file of ours; moved it to [{}]", what, path, why.message(),
              kept);
  }
  return kept;
}

}  // namespace

std::string set_aside_not_own_file(const std::string& path, const std::error_code& why,
                                   const char* what, spdlog::logger& log) {
  return set_aside(path, why, what, log, false);
}

bool set_aside_not_own_database(const std::string& path, const char* what, spdlog::logger& log) {
  if (const std::error_code why = not_own_entry(path))
    return !set_aside(path, why, what, log, true).empty();
  bool clear = true;
  for (const char* suffix : database_journal_suffixes) {
    const std::string journal = path + suffix;
    if (const std::error_code why = not_own_entry(journal))
      clear = !set_aside(journal, why, what, log, false).empty() && clear;
  }
  return clear;
}

std::string database_open_path(const std::string& path) {
  const std::filesystem::path given(path);
  std::error_code ec;
  // Example: "data/store.dat" with data a link gives the link's real folder joined with
  // "store.dat"; a bare name resolves ".".
  const std::filesystem::path folder = std::filesystem::canonical(
      given.has_parent_path() ? given.parent_path() : std::filesystem::path("."), ec);
  if (ec) return path;
  return (folder / given.filename()).string();
}

}  // namespace pelmo::storage
