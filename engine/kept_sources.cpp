#include "engine/kept_sources.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "engine/plain_file_disk_io.hpp"
#include "engine/top_entries.hpp"
#include "engine/torrent_id.hpp"
#include "engine/unsynced_files.hpp"
#include "session/entry_trust.hpp"

namespace pelmo::engine {

namespace {

// `files` with each file that lies in the save path (`lies_in_save_path`)
// renamed to its kept name beside it; the others (links, pad entries, files
// outside the save folder) keep theirs and are never touched through this copy.
lt::file_storage kept_names(const lt::file_storage& files, const lt::sha1_hash& id) {
  lt::file_storage names = files;
  const std::string prefix = "." + info_hash_hex(id) + ".";
  for (const lt::file_index_t i : files.file_range()) {
    if (!lies_in_save_path(files, i)) continue;
    const std::string path = files.file_path(i);
    const std::size_t slash = path.rfind('/');
    const std::string folder =
        slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    names.rename_file(i, folder + prefix + std::to_string(static_cast<int>(i)) + ".kept");
  }
  return names;
}

bool same_inode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

lt::sha1_hash storage_id(const lt::info_hash_t& ids) { return ids.get_best(); }

std::string kept_part_file_name(const lt::sha1_hash& id) { return part_file_name(id) + ".kept"; }

bool no_hard_links(int error) {
  return error == EPERM || error == EXDEV || error == ENOTSUP || error == EOPNOTSUPP ||
         error == ENOSYS;
}

kept_sources keep_sources(const lt::file_storage& files, const std::string& base,
                          const std::string& target, const lt::sha1_hash& id) {
  kept_sources out;
  struct stat there {};
  if (::stat(target.c_str(), &there) != 0) return out;
  const auto keep = [&](const std::string& source, const std::string& kept) {
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev == there.st_dev)
      return;
    if (::link(source.c_str(), kept.c_str()) != 0) {
      const int error = errno;
      // Kept already (a move that ended before it was handed on): the same inode.
      struct stat old {};
      if (error != EEXIST || ::lstat(kept.c_str(), &old) != 0 || !same_inode(old, st)) {
        if (out.error == 0) {
          out.error = error;
          out.failed = source;
        }
        return;
      }
    }
    ++out.kept;
  };
  const lt::file_storage names = kept_names(files, id);
  for (const lt::file_index_t i : files.file_range()) {
    if (!lies_in_save_path(files, i)) continue;
    keep(files.file_path(i, base), names.file_path(i, base));
    if (no_hard_links(out.error)) break;
  }
  if (!no_hard_links(out.error))
    keep(base + "/" + part_file_name(id), base + "/" + kept_part_file_name(id));
  if (out.kept == 0) return out;
  // The second names reach the disk before the engine's deletes of the first.
  const int error = sync_folders_of(files, base);
  if (error != 0 && out.error == 0) {
    out.error = error;
    out.failed = base;
  }
  return out;
}

put_back put_back_kept(const lt::file_storage& files, const std::string& base,
                       const lt::sha1_hash& id, bool kept_wins) {
  put_back out;
  const auto failed = [&](const std::string& path, int error) {
    if (out.error != 0) return;
    out.error = error;
    out.failed = path;
  };
  const auto settle = [&](const std::string& file, const std::string& kept) {
    struct stat k {};
    if (::lstat(kept.c_str(), &k) != 0 || !S_ISREG(k.st_mode) || !session::ours(k)) return;
    struct stat f {};
    const bool there = ::lstat(file.c_str(), &f) == 0;
    if (!there && errno != ENOENT) return failed(file, errno);
    if (there && same_inode(f, k)) {
      if (::unlink(kept.c_str()) != 0) return failed(kept, errno);
      ++out.dropped;
    } else if (!there || kept_wins) {
      if (::rename(kept.c_str(), file.c_str()) != 0) return failed(kept, errno);
      ++out.restored;
    } else {
      // The engine's copy back is the file the torrent goes on with: on the disk
      // first, then the old inode may go.
      if (const int error = S_ISREG(f.st_mode) ? sync_to_disk(file, false) : 0)
        return failed(file, error);
      if (::unlink(kept.c_str()) != 0) return failed(kept, errno);
      ++out.dropped;
    }
  };
  const lt::file_storage names = kept_names(files, id);
  for (const lt::file_index_t i : files.file_range())
    if (lies_in_save_path(files, i)) settle(files.file_path(i, base), names.file_path(i, base));
  settle(base + "/" + part_file_name(id), base + "/" + kept_part_file_name(id));
  if (out.restored + out.dropped > 0)
    if (const int error = sync_folders_of(files, base)) failed(base, error);
  return out;
}

left_deletes drop_kept(const lt::file_storage& files, const std::string& base,
                       const lt::sha1_hash& id) {
  // The part file first: it lies in the save folder, which the torrent's own
  // folders' removal below leaves alone.
  lt::file_storage part;
  part.add_file(kept_part_file_name(id), 1);
  left_deletes out = delete_left_files(part, base);
  const left_deletes kept = delete_left_files(kept_names(files, id), base);
  out.deleted += kept.deleted;
  out.failed += kept.failed;
  out.refused = out.refused || kept.refused;
  if (out.why.empty()) out.why = kept.why;
  return out;
}

}  // namespace pelmo::engine
