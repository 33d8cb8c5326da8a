/*
 * Keeps, per torrent hash, a map from file index to the path last written, and the set of paths
 * whose folder entry has already been synced, all under one mutex. note and relocate fill the map;
 * sync swaps a hash's map out under the lock, runs the slow syncs unlocked, then merges back
 * whatever it did not finish, so writers never wait on disk I/O. forget drops a torrent outright,
 * and pending asks whether anything is still listed for it.
 */
#include "session/unsynced_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>
#include <vector>

int sync_to_disk(const std::string& path, bool folder) {
  // With O_DIRECTORY, opening fails when a path meant as a folder is not one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
  if (fd < 0) return errno;
  const int rc = folder ? ::fsync(fd) : ::fdatasync(fd);
  // errno is read before close, which may overwrite it.
  const int error = rc == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

// An empty sync_fn falls back to sync_to_disk.
unsynced_files::unsynced_files(sync_fn sync)
    : m_sync(sync ? std::move(sync) : sync_fn(sync_to_disk)) {}

void unsynced_files::relocate(const lt::sha1_hash& id, lt::file_index_t file,
                              const std::string& path) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Unlike note, this replaces a path already listed for the file.
  m_torrents[id].written[file] = path;
}

std::set<lt::sha1_hash> unsynced_files::keys_of(const lt::info_hash_t& ids) {
  std::set<lt::sha1_hash> keys;
  if (ids.has_v1()) keys.insert(ids.v1);
  // A torrent with only one hash yields the same key twice, and the set keeps it once.
  keys.insert(ids.get_best());
  return keys;
}

void unsynced_files::forget(const lt::info_hash_t& ids) {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const lt::sha1_hash& key : keys_of(ids)) m_torrents.erase(key);
}

bool unsynced_files::pending(const lt::info_hash_t& ids) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const lt::sha1_hash& key : keys_of(ids)) {
    const auto found = m_torrents.find(key);
    if (found != m_torrents.end() && !found->second.written.empty()) return true;
  }
  return false;
}

bool unsynced_files::sync(const lt::info_hash_t& ids, std::string& failed, int& error) {
  for (const lt::sha1_hash& key : keys_of(ids)) {
    std::map<lt::file_index_t, std::string> written;
    std::set<std::string> synced;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      const auto found = m_torrents.find(key);
      if (found == m_torrents.end() || found->second.written.empty()) continue;
      // Swapping empties the stored list, so writes noted during the syncs land in a fresh list
      // instead of being lost.
      written.swap(found->second.written);
      synced = found->second.synced;
    }
    std::vector<std::string> newly_synced;
    auto file = written.begin();
    for (; file != written.end(); ++file) {
      const std::string& path = file->second;
      error = m_sync(path, false);
      // A file deleted since its write has nothing left in the cache to lose.
      if (error == ENOENT) continue;
      if (error == 0 && synced.count(path) == 0) {
        // A file made since the last sync needs its folder's entry on the disk too.
        const std::string folder = std::filesystem::path(path).parent_path().string();
        error = m_sync(folder.empty() ? "." : folder, true);
        if (error == ENOENT) error = 0;
        if (error == 0) newly_synced.push_back(path);
      }
      if (error != 0) break;
    }
    // done is true only when the loop ran off the end; otherwise file points at the failed entry,
    // which is put back below with the ones after it.
    const bool done = file == written.end();
    if (!done) failed = file->second;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Forgotten meanwhile: nothing of it is kept.
    const auto found = m_torrents.find(key);
    if (found != m_torrents.end()) {
      found->second.synced.insert(newly_synced.begin(), newly_synced.end());
      // Written again meanwhile: the newer path holds.
      for (; file != written.end(); ++file)
        found->second.written.emplace(file->first, file->second);
    }
    if (!done) return false;
  }
  // Reset here because the last file may have left ENOENT in error.
  error = 0;
  return true;
}
