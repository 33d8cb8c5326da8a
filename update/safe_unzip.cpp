/*
 * Extracts ZIP packages in two passes. inspect_archive checks every entry's name and link type,
 * and checks the running sum of declared sizes against the cap. Only when all entries pass does
 * unpack_archive reopen the archive and write the files. The write pass checks each entry again
 * and counts the bytes actually decompressed against the same cap, because declared sizes need not
 * match the data.
 */
#include "update/safe_unzip.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include <minizip/unzip.h>

namespace pelmo::update {

namespace fs = std::filesystem;

namespace {

struct archive_close {
  void operator()(void* a) const { unzClose(a); }
};
using archive_ptr = std::unique_ptr<void, archive_close>;

// Refuses names that start at the root, contain a backslash or NUL, or have a '..' part. Parts are
// split on '/', and the loop runs up to size() so the last part is checked too: "a/.." yields "a"
// and ".." and is refused, while "a..b" passes.
bool safe_name(const std::string& name) {
  if (name.empty() || name[0] == '/' || name.find('\\') != std::string::npos) return false;
  if (name.find('\0') != std::string::npos) return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    const auto end = std::min(name.find('/', start), name.size());
    const std::string part = name.substr(start, end - start);
    if (part == "..") return false;
    start = end + 1;
  }
  return true;
}

// The high byte of version-made-by names the creating system, and for Unix archives the high 16
// bits of the external attributes hold the file mode.
bool is_link(const unz_file_info64& info) {
  const unsigned host = static_cast<unsigned>(info.version >> 8);
  if (host != 3) return false;  // only Unix archives carry a file type
  const unsigned mode = static_cast<unsigned>(info.external_fa >> 16);
  return (mode & S_IFMT) == S_IFLNK;
}

// The current entry's name and size after the rules; false when it breaks one.
bool read_entry(unzFile archive, std::string& name, unz_file_info64& info) {
  char buffer[1024] = {};
  if (unzGetCurrentFileInfo64(archive, &info, buffer, sizeof(buffer) - 1, nullptr, 0, nullptr, 0) !=
      UNZ_OK)
    return false;
  // A name that did not fit the buffer would have been cut, so it is refused rather than read
  // shortened.
  if (info.size_filename >= sizeof(buffer)) return false;
  name.assign(buffer, info.size_filename);
  return safe_name(name) && !is_link(info);
}

}  // namespace

bool inspect_archive(const std::string& path, std::vector<std::string>& names, std::uint64_t cap) {
  names.clear();
  archive_ptr archive(unzOpen64(path.c_str()));
  if (!archive) return false;
  std::uint64_t total = 0;
  int rc = unzGoToFirstFile(archive.get());
  if (rc != UNZ_OK) return false;
  for (; rc == UNZ_OK; rc = unzGoToNextFile(archive.get())) {
    std::string name;
    unz_file_info64 info{};
    if (!read_entry(archive.get(), name, info)) return false;
    // Declared sizes are summed over all entries: with a 256 MiB cap, two 200 MiB entries fail at
    // the second.
    total += info.uncompressed_size;
    if (total > cap) return false;
    names.push_back(name);
  }
  // Any other return code ends the walk on an error and fails.
  return rc == UNZ_END_OF_LIST_OF_FILE;
}

bool unpack_archive(const std::string& path, const std::string& dest, std::uint64_t cap) {
  std::vector<std::string> names;
  if (!inspect_archive(path, names, cap)) return false;
  archive_ptr archive(unzOpen64(path.c_str()));
  if (!archive || unzGoToFirstFile(archive.get()) != UNZ_OK) return false;
  std::error_code ec;
  // 0700 applies only when the folder is created; an existing dest is accepted if it is a real
  // folder and not a link.
  if (::mkdir(dest.c_str(), 0700) != 0 && errno != EEXIST) return false;
  if (fs::is_symlink(dest, ec) || !fs::is_directory(dest, ec)) return false;
  std::uint64_t written = 0;
  int rc = UNZ_OK;
  for (; rc == UNZ_OK; rc = unzGoToNextFile(archive.get())) {
    std::string name;
    unz_file_info64 info{};
    if (!read_entry(archive.get(), name, info)) return false;
    // safe_name refuses empty names, so back() is always defined here.
    if (name.back() == '/') continue;  // folder entries: folders are not created
    const fs::path target = fs::path(dest) / name;
    // Each folder on the way must already be a real folder below `dest`.
    for (fs::path p = target.parent_path(); p != fs::path(dest) && !p.empty();
         p = p.parent_path()) {
      auto status = fs::symlink_status(p, ec);
      if (ec || !fs::is_directory(status)) return false;
    }
    if (unzOpenCurrentFile(archive.get()) != UNZ_OK) return false;
    const int fd =
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0700);
    bool ok = fd >= 0;
    char chunk[16384];
    while (ok) {
      const int got = unzReadCurrentFile(archive.get(), chunk, sizeof(chunk));
      if (got < 0) ok = false;
      if (got <= 0) break;
      written += static_cast<std::uint64_t>(got);
      // `written` is counted across all files, so the cap bounds the whole unpack, not each entry.
      if (written > cap || ::write(fd, chunk, static_cast<std::size_t>(got)) != got) ok = false;
    }
    if (fd >= 0) {
      ::fchmod(fd, 0700);
      if (::close(fd) != 0) ok = false;
    }
    if (unzCloseCurrentFile(archive.get()) != UNZ_OK) ok = false;
    if (!ok) return false;
  }
  return rc == UNZ_END_OF_LIST_OF_FILE;
}

}  // namespace pelmo::update
