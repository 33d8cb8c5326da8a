#include "storage/damaged_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

namespace pelmo::storage {

namespace {

constexpr int max_kept_copies = 1000;

}  // namespace

bool rename_no_replace(const std::string& from, const std::string& to, std::error_code& ec) {
  ec.clear();
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // A file system without the flag: a hard link refuses a taken name as well.
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return true;
    }
    err = errno;
  }
  ec.assign(err, std::generic_category());
  return false;
}

std::string move_damaged_file_aside(const std::string& path, std::error_code& ec) {
  for (int n = 1; n <= max_kept_copies; ++n) {
    std::string target = path + ".damaged";
    if (n > 1) target += "." + std::to_string(n);
    if (rename_no_replace(path, target, ec)) return target;
    if (ec != std::errc::file_exists) return {};
  }
  return {};
}

std::string move_damaged_database_aside(const std::string& path, std::error_code& ec) {
  std::string kept = move_damaged_file_aside(path, ec);
  if (kept.empty()) return kept;
  for (const char* suffix : database_journal_suffixes) {
    const std::string journal = path + suffix;
    std::error_code journal_ec;
    if (!rename_no_replace(journal, kept + suffix, journal_ec) &&
        journal_ec != std::errc::no_such_file_or_directory)
      ::unlink(journal.c_str());
  }
  return kept;
}

}  // namespace pelmo::storage
