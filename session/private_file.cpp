/*
 * Creates the program's own files and folders with modes set by the code. A file is opened without
 * following a link and narrowed to 0600 with fchmod, which the umask does not touch. make_folders
 * builds a folder chain parent first, and make_folders_with then checks that the result is a
 * folder; the two public calls use it with modes 0700 and 0755.
 */
#include "session/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace pelmo::session {

namespace {

std::error_code errno_code() { return std::error_code(errno, std::generic_category()); }

bool make_folders(const std::filesystem::path& folder, mode_t mode, std::error_code& ec) {
  std::error_code probe;
  // An empty path (the end of a relative path) or a folder that already exists ends the recursion;
  // the probe's error is ignored.
  if (folder.empty() || std::filesystem::is_directory(folder, probe)) return true;
  if (folder.has_parent_path() && folder.parent_path() != folder &&
      !make_folders(folder.parent_path(), mode, ec))
    return false;
  // EEXIST is let through because the entry may appear between the check and mkdir;
  // make_folders_with then rejects it if it is not a folder.
  if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) {
    ec = errno_code();
    return false;
  }
  return true;
}

bool make_folders_with(const std::string& folder, mode_t mode, std::error_code& ec) {
  ec.clear();
  if (!make_folders(std::filesystem::path(folder), mode, ec)) return false;
  std::error_code probe;
  // mkdir's EEXIST also passes a plain file standing in the way; this check turns that case into
  // not_a_directory.
  if (!std::filesystem::is_directory(folder, probe)) {
    ec = std::make_error_code(std::errc::not_a_directory);
    return false;
  }
  return true;
}

}  // namespace

bool make_private_file(const std::string& path, std::error_code& ec) {
  ec.clear();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    ec = errno_code();
    return false;
  }
  // O_CREAT's mode applies only to a new file and is cut by the umask, so fchmod sets 0600 on a
  // new or existing file alike; the descriptor is closed even when it fails.
  if (::fchmod(fd, 0600) != 0) ec = errno_code();
  ::close(fd);
  return !ec;
}

bool make_private_folders(const std::string& folder, std::error_code& ec) {
  return make_folders_with(folder, 0700, ec);
}

bool make_own_folders(const std::string& folder, std::error_code& ec) {
  return make_folders_with(folder, 0755, ec);
}

}  // namespace pelmo::session
