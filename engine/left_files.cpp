#include "engine/left_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>
#include <vector>

#include <libtorrent/hasher.hpp>

#include "engine/plain_file_disk_io.hpp"
#include "engine/top_entries.hpp"
#include "engine/unsynced_files.hpp"
#include "session/data_folder_rule.hpp"
#include "session/entry_trust.hpp"
#include "session/owned_fd.hpp"
#include "session/path_walk.hpp"

namespace pelmo::engine {

namespace {

using session::folder_part;
using session::owned_fd;
using session::path_names;

// Whether the folder open at `dir` may be used: by the rule of every folder on
// the way to a torrent's files, and it is not the data folder.
bool usable_folder(int dir) {
  return folder_state(dir) == top_state::present &&
         session::folder_of_descriptor(dir).place != session::folder_place::data_folder;
}

// The folder of the first `count` parts below `root`, opened without following a
// link on the way, each a usable folder; invalid when one is not. `error` is then
// the errno of the open that failed, or 0 for a folder not to be used.
owned_fd open_below(int root, const std::vector<std::string>& parts, std::size_t count,
                    int& error) {
  error = 0;
  owned_fd at(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!at.valid()) error = errno;
  for (std::size_t i = 0; i < count && at.valid(); ++i) {
    at = owned_fd(
        ::openat(at.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!at.valid()) error = errno;
    if (at.valid() && !usable_folder(at.get())) at.reset();
  }
  return at;
}

// Whether a look or a delete that failed with `error` found nothing of the
// torrent's to delete there: the entry is gone, or a link or another entry stands
// on its way, which no delete follows.
bool nothing_there(int error) {
  return error == 0 || error == ENOENT || error == ENOTDIR || error == ELOOP;
}

std::string entry_error(const std::string& entry, int error) {
  return "[" + entry + "]: " + std::error_code(error, std::generic_category()).message();
}

bool read_all(int fd, char* into, std::int64_t length, std::int64_t offset) {
  while (length > 0) {
    const ssize_t got = ::pread(fd, into, static_cast<std::size_t>(length), offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    into += got;
    length -= got;
    offset += got;
  }
  return true;
}

// Whether the file open at `fd` holds the bytes of file `i` of the torrent: every
// piece that overlaps it hashes to the torrent's hash, the parts of the piece in
// other files read from the new copy.
bool holds_torrent_bytes(const lt::file_storage& files, lt::file_index_t i, int fd,
                         const new_copy& moved) {
  if (moved.info == nullptr || !moved.info->info_hashes().has_v1()) return false;
  const std::int64_t size = files.file_size(i);
  if (size == 0) return true;
  const lt::piece_index_t first = files.map_file(i, 0, 0).piece;
  const lt::piece_index_t last = files.map_file(i, size - 1, 0).piece;
  std::vector<char> bytes;
  for (lt::piece_index_t piece = first; piece <= last; ++piece) {
    lt::hasher hash;
    for (const lt::file_slice& slice : files.map_block(piece, 0, files.piece_size(piece))) {
      bytes.assign(static_cast<std::size_t>(slice.size), 0);
      if (files.pad_file_at(slice.file_index)) {
        // Pad bytes are zeros, on no disk.
      } else if (slice.file_index == i) {
        if (!read_all(fd, bytes.data(), slice.size, slice.offset)) return false;
      } else {
        const owned_fd other(
            ::open(files.file_path(slice.file_index, moved.folder).c_str(), O_RDONLY | O_CLOEXEC));
        if (!other.valid() || !read_all(other.get(), bytes.data(), slice.size, slice.offset))
          return false;
      }
      hash.update(bytes.data(), static_cast<int>(bytes.size()));
    }
    if (hash.final() != moved.info->hash_for_piece(piece)) return false;
  }
  return true;
}

// Whether the entry `st` at `name` in `folder` is file `i` of the torrent left
// beside the move's new copy: a link entry's link, or a regular file that is not
// the new copy's own file and holds the torrent's bytes.
bool left_beside(const lt::file_storage& files, lt::file_index_t i, int folder,
                 const std::string& name, const struct stat& st, const new_copy& moved) {
  if (files.file_flags(i) & lt::file_storage::flag_symlink) return S_ISLNK(st.st_mode);
  struct stat copy {};
  if (!S_ISREG(st.st_mode) || st.st_size != files.file_size(i) ||
      ::stat(files.file_path(i, moved.folder).c_str(), &copy) != 0 || !S_ISREG(copy.st_mode) ||
      copy.st_size != files.file_size(i) || (copy.st_dev == st.st_dev && copy.st_ino == st.st_ino))
    return false;
  const owned_fd file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat opened {};
  return file.valid() && ::fstat(file.get(), &opened) == 0 && opened.st_dev == st.st_dev &&
         opened.st_ino == st.st_ino && holds_torrent_bytes(files, i, file.get(), moved);
}

// Why the torrent's files under `base` are not to be touched, empty when they may:
// the walk's refusal of an entry on the way, or a file in the data folder.
std::string refusal_at(const lt::file_storage& files, const std::string& base) {
  top_entries tops;
  const foreign_top below = tops.look(files, base);
  if (!below.none()) return below.why.message();
  const lt::file_index_t inside = file_in_data_folder(files, base);
  if (inside != lt::file_index_t(-1))
    return "a file of it would lie in the program's data folder: " + files.file_path(inside, base);
  return {};
}

}  // namespace

lt::file_storage stored_files(const lt::add_torrent_params& p) {
  if (!p.ti || !p.ti->is_valid()) return lt::file_storage();
  lt::file_storage files = p.ti->files();
  for (const auto& [index, name] : p.renamed_files)
    if (index >= lt::file_index_t(0) && index < files.end_file()) files.rename_file(index, name);
  return files;
}

bool same_folder(const std::string& a, const std::string& b) {
  if (a == b) return true;
  session::folder_id first, second;
  return session::folder_id_now(a, first) && session::folder_id_now(b, second) && first == second;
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

left_deletes delete_left_files(const lt::file_storage& files, const std::string& base,
                               const new_copy* moved) {
  left_deletes out;
  if (files.num_files() == 0) return out;
  out.why = refusal_at(files, base);
  if (!out.why.empty()) {
    out.refused = true;
    return out;
  }
  // The way to `base` holds only entries no other user can change: it leads where
  // the walk went.
  const owned_fd root(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) {
    const int error = errno;
    if (!nothing_there(error)) {
      out.failed = 1;
      out.why = entry_error(base, error);
    }
    return out;
  }
  if (!usable_folder(root.get())) {
    out.refused = true;
    out.why = "other users may replace its entries, or it is the program's data folder: " + base;
    return out;
  }
  // A failure leaves a file of the torrent behind: the first one says why.
  const auto failed = [&](const std::string& entry, int error) {
    if (out.failed++ == 0) out.why = entry_error(entry, error);
  };
  // The folders on the way, deepest first when removed.
  std::set<std::vector<std::string>> emptied;
  for (const lt::file_index_t i : files.file_range()) {
    if (files.pad_file_at(i) || files.file_absolute_path(i)) continue;
    const std::vector<std::string> parts = path_names(files.file_path(i));
    if (parts.empty()) continue;
    for (std::size_t n = 1; n < parts.size(); ++n)
      emptied.emplace(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(n));
    int error = 0;
    const owned_fd folder = open_below(root.get(), parts, parts.size() - 1, error);
    if (!folder.valid()) {
      if (!nothing_there(error)) failed(folder_part(files.file_path(i, base)), error);
      continue;
    }
    struct stat st {};
    if (::fstatat(folder.get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (!nothing_there(errno)) failed(files.file_path(i, base), errno);
      continue;
    }
    // Ours alone: root's folders are used on the way, but nothing of root's goes.
    if (!session::ours(st) || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) continue;
    if (moved != nullptr && !left_beside(files, i, folder.get(), parts.back(), st, *moved))
      continue;
    if (::unlinkat(folder.get(), parts.back().c_str(), 0) == 0)
      ++out.deleted;
    else if (errno != ENOENT)
      failed(files.file_path(i, base), errno);
  }
  std::vector<std::vector<std::string>> folders(emptied.begin(), emptied.end());
  std::sort(folders.begin(), folders.end(),
            [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const std::vector<std::string>& folder : folders) {
    int error = 0;
    const owned_fd above = open_below(root.get(), folder, folder.size() - 1, error);
    struct stat st {};
    // Only an empty folder of this user goes.
    if (above.valid() &&
        ::fstatat(above.get(), folder.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode) && session::ours(st))
      ::unlinkat(above.get(), folder.back().c_str(), AT_REMOVEDIR);
  }
  // Not on the disk, the deletes may come back after a power cut.
  const int unsynced = sync_folders_of(files, base);
  if (unsynced != 0 && out.why.empty())
    out.why = "not synced to the disk: " + entry_error(base, unsynced);
  return out;
}

}  // namespace pelmo::engine
