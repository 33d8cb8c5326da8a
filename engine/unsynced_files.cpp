/*
 * Tracks, per torrent, the files written since they were last synced, and flushes them to disk on
 * request. Each write ticket names a torrent, its life and a sequence number. `done` marks a
 * ticket finished and advances `first_writing` past each finished run, waking waiters. `relocate`
 * lists a file's current path with a change count. `sync` waits up to the write wait for every
 * write taken before the call to finish, then syncs each listed file (and, the first time, its
 * folder), unlisting only the files not changed meanwhile. One mutex guards the map; the syncing
 * itself runs without it.
 */
#include "engine/unsynced_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>
#include <vector>

namespace pelmo::engine {

// Returns errno, or 0 on success. Files get fdatasync and folders fsync, and the descriptor is
// closed whatever the result.
int sync_to_disk(const std::string& path, bool folder) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
  if (fd < 0) return errno;
  const int rc = folder ? ::fsync(fd) : ::fdatasync(fd);
  const int error = rc == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

// An empty sync function is replaced by `sync_to_disk`.
unsynced_files::unsynced_files(sync_fn sync, std::chrono::milliseconds write_wait)
    : m_sync(sync ? std::move(sync) : sync_fn(sync_to_disk)), m_write_wait(write_wait) {}

// Called with `m_mutex` held. A new entry gets a fresh life, so tickets from before a `forget`
// carry an older life and are ignored.
unsynced_files::torrent_files& unsynced_files::torrent_of(const lt::sha1_hash& id) {
  const auto added = m_torrents.try_emplace(id);
  if (added.second) added.first->second.life = ++m_lives;
  return added.first->second;
}

void unsynced_files::done(const write_ticket& ticket) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_torrents.find(ticket.id);
    if (found == m_torrents.end() || found->second.life != ticket.life) return;
    torrent_files& torrent = found->second;
    // A sequence below `first_writing` was already counted.
    if (ticket.seq < torrent.first_writing) return;
    // Example: with `first_writing` 10 and flags [f,f,f], done(12) sets the third flag. done(10)
    // then pops one flag, giving 11 and [f,t], and done(11) pops both, giving 13.
    torrent.writing[ticket.seq - torrent.first_writing] = true;
    // Only finishing the oldest outstanding write can move `first_writing`.
    if (ticket.seq != torrent.first_writing) return;
    while (!torrent.writing.empty() && torrent.writing.front()) {
      torrent.writing.pop_front();
      ++torrent.first_writing;
    }
  }
  m_writes_done.notify_all();
}

void unsynced_files::relocate(const lt::sha1_hash& id, lt::file_index_t file,
                              const std::string& path) {
  std::lock_guard<std::mutex> lock(m_mutex);
  torrent_files& torrent = torrent_of(id);
  // A later relocate or write replaces the path and stamps a newer change.
  torrent.written[file] = {path, ++torrent.changes};
}

// The v1 hash and the best hash. The set merges them when they are equal, so a v1 torrent has one
// key.
std::set<lt::sha1_hash> unsynced_files::keys_of(const lt::info_hash_t& ids) {
  std::set<lt::sha1_hash> keys;
  if (ids.has_v1()) keys.insert(ids.v1);
  keys.insert(ids.get_best());
  return keys;
}

void unsynced_files::forget(const lt::info_hash_t& ids) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const lt::sha1_hash& key : keys_of(ids)) m_torrents.erase(key);
  }
  // Wakes waiting syncs so they see the entry gone.
  m_writes_done.notify_all();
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
  // Stops at the first key that fails, leaving that key's error and path.
  for (const lt::sha1_hash& key : keys_of(ids))
    if (!sync_one(key, failed, error)) return false;
  error = 0;
  return true;
}

bool unsynced_files::sync_one(const lt::sha1_hash& key, std::string& failed, int& error) {
  struct to_sync {
    lt::file_index_t file;
    std::string path;
    bool first_time;
  };
  std::vector<to_sync> files;
  std::uint64_t life = 0;
  std::uint64_t changes = 0;
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    auto found = m_torrents.find(key);
    if (found == m_torrents.end() || found->second.written.empty()) return true;
    life = found->second.life;
    changes = found->second.changes;
    // `first_time` means the path was never synced, so its folder's entry must be synced too.
    for (const auto& [file, listed] : found->second.written)
      files.push_back({file, listed.path, found->second.synced.count(listed.path) == 0});
    // The bytes of a write taken before now may still wait in the engine's memory:
    // a sync before they reach the file would miss them.
    const std::uint64_t taken = found->second.first_writing + found->second.writing.size();
    // The entry is looked up again on each wake because `forget` may have erased it. Example:
    // `first_writing` 10 with 3 outstanding gives taken 13, so the wait ends at 13.
    const bool written = m_writes_done.wait_for(lock, m_write_wait, [&] {
      found = m_torrents.find(key);
      return found == m_torrents.end() || found->second.life != life ||
             found->second.first_writing >= taken;
    });
    if (!written) {
      // `files` is not empty here, since `written` was not. On timeout nothing is unlisted.
      failed = files.front().path;
      error = EAGAIN;
      return false;
    }
    // Forgotten while waiting: there is nothing left to sync.
    if (found == m_torrents.end() || found->second.life != life) return true;
  }
  std::vector<to_sync> synced;
  error = 0;
  for (to_sync& file : files) {
    error = m_sync(file.path, false);
    if (error == 0 && file.first_time) {
      // A file made since the last sync needs its folder's entry on the disk too.
      const std::string folder = std::filesystem::path(file.path).parent_path().string();
      // A bare file name has an empty parent, so the current folder "." is synced.
      error = m_sync(folder.empty() ? "." : folder, true);
      if (error == ENOENT) error = 0;
    }
    // The file is gone: it counts as synced, but its path is not recorded as synced.
    if (error == ENOENT) {
      error = 0;
      file.first_time = false;
    }
    // The files after the failing one stay listed for the next sync.
    if (error != 0) {
      failed = file.path;
      break;
    }
    synced.push_back(std::move(file));
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  // Forgotten meanwhile: nothing of it is kept.
  const auto found = m_torrents.find(key);
  if (found == m_torrents.end() || found->second.life != life) return error == 0;
  torrent_files& torrent = found->second;
  for (const to_sync& file : synced) {
    if (file.first_time) torrent.synced.insert(file.path);
    // Written again or moved since the sync began: the newer bytes are not synced.
    const auto listed = torrent.written.find(file.file);
    // Unlisted only when its listing is no newer than the snapshot and its path is the same.
    if (listed != torrent.written.end() && listed->second.change <= changes &&
        listed->second.path == file.path)
      torrent.written.erase(listed);
  }
  return error == 0;
}

}  // namespace pelmo::engine
