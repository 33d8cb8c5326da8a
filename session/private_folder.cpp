/*
 * Checks with lstat, so a link is judged as itself, that a folder is a folder that ours() accepts,
 * then narrows its mode.
 */
#include "session/private_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "session/entry_trust.hpp"

namespace pelmo::session {

bool claim_private_folder(const std::string& folder, std::error_code& ec) {
  ec.clear();
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    ec = std::error_code(errno, std::generic_category());
    return false;
  }
  if (!S_ISDIR(st.st_mode) || !ours(st)) {
    ec = std::make_error_code(std::errc::permission_denied);
    return false;
  }
  // chmod runs only when a group or other bit is set: 0750 becomes 0700, while 0700 is left alone.
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    ec = std::error_code(errno, std::generic_category());
    return false;
  }
  return true;
}

}  // namespace pelmo::session
