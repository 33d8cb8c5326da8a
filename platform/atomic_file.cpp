/*
 * Reads small files whole and replaces files through a hidden temporary file in the same folder.
 * replace_file_atomically makes the missing parent folders (private ones when the mode hides the
 * file from group and others) and hands over to replace_file_in_folder. That function does every
 * step relative to one folder descriptor: the optional check, an exclusive create of a randomly
 * named temporary, the mode, the write, fsync, close, the rename over the leaf and finally a sync
 * of the folder. A failure up to the rename removes the temporary and reports errno through ec.
 */
#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "session/owned_fd.hpp"
#include "session/path_walk.hpp"
#include "session/private_file.hpp"

namespace pelmo::platform {

namespace {

// Loops because write may take fewer bytes than asked; EINTR retries, a zero-byte write gives EIO,
// success gives 0.
int write_all(int fd, const char* bytes, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

bool read_small_file(const std::string& path, std::string& text, std::uintmax_t limit) {
  text.clear();
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // The size is checked before reading, so with a limit of 1 MiB a 2 MiB file returns false and
  // leaves text empty.
  if (ec || size > limit) return false;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  // The input stream is failed when the file could not be opened.
  if (!in) return false;
  text = buffer.str();
  return true;
}

bool replace_file_atomically(const std::string& path, const std::string& bytes, std::error_code& ec,
                             mode_t mode) {
  ec.clear();
  std::string leaf;
  const std::string folder = pelmo::session::folder_part(path, &leaf);
  // Nobody else may look into the folder of a private file.
  if (mode != mode_from_umask && (mode & 077) == 0) {
    if (!pelmo::session::make_private_folders(folder, ec)) return false;
  } else {
    // create_directories reports no error for a folder that already exists, so only ec decides.
    std::filesystem::create_directories(folder, ec);
    if (ec) return false;
  }
  return replace_file_in_folder(folder, leaf, bytes.data(), bytes.size(), ec, mode);
}

bool replace_file_in_folder(const std::string& folder, const std::string& leaf, const char* bytes,
                            std::size_t size, std::error_code& ec, mode_t mode,
                            const std::function<std::error_code(int folder_fd)>& check) {
  ec.clear();
  // An O_PATH descriptor only names the folder; every later open and the rename go through it, so
  // a path swapped after this open cannot redirect them.
  const pelmo::session::owned_fd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    ec.assign(errno, std::generic_category());
    return false;
  }
  if (check) {
    ec = check(dir.get());
    if (ec) return false;
  }
  const int folder_fd = dir.get();
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device random;
  std::string temporary;
  int fd = -1;
  // Explicit modes start owner-only and get their exact bits from fchmod; 0666 lets the umask
  // narrow the umask case at creation.
  const mode_t create_mode = mode == mode_from_umask ? 0666 : 0600;
  // Up to 64 names are tried; only a clash (EEXIST) tries another name, and any other error stops
  // at once.
  for (int attempt = 0; fd < 0 && attempt < 64; ++attempt) {
    temporary = "." + leaf + ".";
    // The minus one leaves out the terminating NUL, giving 62 letters per place and names like
    // ".leaf.aB3x9Q".
    for (int i = 0; i < 6; ++i) temporary += letters[random() % (sizeof letters - 1)];
    fd = ::openat(folder_fd, temporary.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    ec.assign(errno, std::generic_category());
    return false;
  }
  int err = 0;
  // An explicit mode holds whatever the umask is.
  if (mode != mode_from_umask && ::fchmod(fd, mode) != 0) err = errno;
  if (err == 0) err = write_all(fd, bytes, size);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  // The close result is checked as well, and err keeps only the first error of the sequence.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::renameat(folder_fd, temporary.c_str(), folder_fd, leaf.c_str()) != 0)
    err = errno;
  if (err != 0) {
    ::unlinkat(folder_fd, temporary.c_str(), 0);
    ec.assign(err, std::generic_category());
    return false;
  }
  // The rename is durable only once the folder is: an O_PATH pelmo::session::owned_fd cannot
  // be synced, so the folder is opened again through it (a folder this user may
  // write but not read cannot be synced at all).
  const pelmo::session::owned_fd synced(
      ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // When the folder cannot be reopened for reading, its sync is skipped and the call still
  // succeeds.
  if (synced.get() >= 0 && ::fsync(synced.get()) != 0) {
    ec.assign(errno, std::generic_category());
    return false;
  }
  return true;
}

}  // namespace pelmo::platform
