#include "engine/left_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>
#include <vector>

#include <libtorrent/torrent_info.hpp>

#include "engine/unsynced_files.hpp"
#include "session/owned_fd.hpp"
#include "session/path_walk.hpp"

namespace pelmo::engine {

namespace {

using folder_fd = session::owned_fd;
using session::folder_part;
using session::path_names;

// The folder of the first `count` parts below `root`, opened without following a
// link on the way; invalid when one is not a folder.
folder_fd open_below(int root, const std::vector<std::string>& parts, std::size_t count) {
  folder_fd at(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  for (std::size_t i = 0; i < count && at.valid(); ++i)
    at = folder_fd(
        ::openat(at.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return at;
}

bool whole_copy(const std::string& path, std::int64_t size) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == size;
}

}  // namespace

lt::file_storage stored_files(const lt::add_torrent_params& p) {
  if (!p.ti || !p.ti->is_valid()) return lt::file_storage();
  lt::file_storage files = p.ti->files();
  for (const auto& [index, name] : p.renamed_files)
    if (index >= lt::file_index_t(0) && index < files.end_file()) files.rename_file(index, name);
  return files;
}

int sync_folders_of(const lt::file_storage& files, const std::string& save_path) {
  std::string base = save_path;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::set<std::string> folders{base, folder_part(base)};
  for (const lt::file_index_t i : files.file_range()) {
    if (files.pad_file_at(i)) continue;
    std::string folder = folder_part(files.file_path(i, base));
    while (folder.size() > base.size() && folders.insert(folder).second)
      folder = folder_part(folder);
  }
  int first = 0;
  for (const std::string& folder : folders) {
    const int rc = sync_to_disk(folder, true);
    if (rc != 0 && rc != ENOENT && rc != ENOTDIR && first == 0) first = rc;
  }
  return first;
}

int delete_left_files(const lt::file_storage& files, const std::string& base,
                      const std::string& whole_at) {
  const folder_fd root(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return 0;
  const uid_t me = ::geteuid();
  int deleted = 0;
  // The folders on the way, deepest first when removed.
  std::set<std::vector<std::string>> emptied;
  for (const lt::file_index_t i : files.file_range()) {
    if (files.pad_file_at(i)) continue;
    const std::vector<std::string> parts = path_names(files.file_path(i));
    if (parts.empty()) continue;
    if (!whole_at.empty() && !(files.file_flags(i) & lt::file_storage::flag_symlink) &&
        !whole_copy(files.file_path(i, whole_at), files.file_size(i)))
      continue;
    for (std::size_t n = 1; n < parts.size(); ++n)
      emptied.emplace(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(n));
    const folder_fd folder = open_below(root.get(), parts, parts.size() - 1);
    struct stat st {};
    if (!folder.valid() ||
        ::fstatat(folder.get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        st.st_uid != me || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
      continue;
    if (::unlinkat(folder.get(), parts.back().c_str(), 0) == 0) ++deleted;
  }
  std::vector<std::vector<std::string>> folders(emptied.begin(), emptied.end());
  std::sort(folders.begin(), folders.end(),
            [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const std::vector<std::string>& folder : folders) {
    const folder_fd above = open_below(root.get(), folder, folder.size() - 1);
    struct stat st {};
    // Only an empty folder of this user goes.
    if (above.valid() &&
        ::fstatat(above.get(), folder.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode) && st.st_uid == me)
      ::unlinkat(above.get(), folder.back().c_str(), AT_REMOVEDIR);
  }
  sync_folders_of(files, base);
  return deleted;
}

}  // namespace pelmo::engine
