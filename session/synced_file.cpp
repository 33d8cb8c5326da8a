/*
 * Writes the program's files so they survive a power cut. write_synced makes a fresh 0600 file,
 * writes all of it and fsyncs it before closing. replace_synced writes such a file beside the
 * target and renames it over the target. It then syncs the folder through sync_folder_of, so the
 * rename itself is on disk.
 */
#include "session/synced_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace pelmo::session {

bool write_synced(const std::string& path, const std::vector<char>& bytes, std::error_code& ec) {
  const auto failed = [&](int err) {
    ec.assign(err, std::generic_category());
    return false;
  };
  // A leftover of an interrupted write; O_EXCL below refuses anything still there.
  ::unlink(path.c_str());
  // O_EXCL with O_NOFOLLOW refuses a link, or a file that reappeared after the unlink, so the
  // bytes never land through one.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return failed(errno);
  int err = 0;
  // The file may hold secrets: 0600 whatever the umask is.
  if (::fchmod(fd, 0600) != 0) err = errno;
  std::size_t done = 0;
  while (err == 0 && done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno != EINTR) err = errno;
    } else if (n == 0) {
      // A write that takes no bytes would loop forever, so it counts as an I/O error.
      err = EIO;
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(path.c_str());
    return failed(err);
  }
  return true;
}

void sync_folder_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  // "name" gives ".", "/name" gives "/", and "a/b" gives "a".
  const std::string folder =
      slash == std::string::npos ? std::string(".") : (slash == 0 ? "/" : path.substr(0, slash));
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

bool replace_synced(const std::string& path, const std::vector<char>& bytes, std::error_code& ec) {
  const std::string temporary = path + ".tmp";
  if (!write_synced(temporary, bytes, ec)) return false;
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    ec.assign(errno, std::generic_category());
    ::unlink(temporary.c_str());
    return false;
  }
  sync_folder_of(path);
  return true;
}

}  // namespace pelmo::session
