/*
 * Sets a damaged file aside under the first free ".damaged" name, using a rename that never
 * overwrites, or a hard link plus unlink where the file system lacks that flag.
 */
#include "session/damaged_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

namespace pelmo::session {

namespace {

// Once ".damaged.1000" is also taken, the search ends and the file stays where it was.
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
    // Only a taken name moves on to the next number; any other error returns empty with ec kept.
    if (ec != std::errc::file_exists) return {};
  }
  return {};
}

}  // namespace pelmo::session
