#include "session/made_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "session/entry_trust.hpp"

namespace pelmo::session {

mode_t current_umask() {
  std::FILE* status = std::fopen("/proc/self/status", "re");
  if (!status) return 022;
  mode_t mask = 022;
  char line[256];
  while (std::fgets(line, sizeof line, status)) {
    unsigned int value = 0;
    if (std::sscanf(line, "Umask: %o", &value) == 1) {
      mask = static_cast<mode_t>(value & 0777);
      break;
    }
  }
  std::fclose(status);
  return mask;
}

int make_download_folder(int dir, const std::string& name) {
  // Made for us alone first: the mode it gets is decided before anyone else may
  // put an entry in it.
  if (::mkdirat(dir, name.c_str(), 0700) != 0) return errno;
  mode_t wanted = 0;
  if (!mode_by_default_access_list({dir, "", false}, wanted)) wanted = 0777 & ~current_umask();
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return 0;
  // As it would stand with the wanted mode: the group bits are an access list's
  // mask, so its entries are judged as they would then write.
  struct stat as_wanted = st;
  as_wanted.st_mode = (st.st_mode & ~07777) | (st.st_mode & S_ISGID) | wanted;
  const bool others_write =
      who_else_writes(as_wanted, {dir, name.c_str(), false}).kind != other_writer::nobody;
  const mode_t mode = others_write ? as_wanted.st_mode | S_ISVTX : as_wanted.st_mode & ~S_IWGRP;
  // The set-group-ID bit a shared folder handed down stays (an explicit mode
  // without it would clear it).
  ::fchmodat(dir, name.c_str(), mode & 07777, 0);
  return 0;
}

}  // namespace pelmo::session
