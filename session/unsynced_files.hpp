#pragma once
// The files the engine wrote since they were last synced to the disk, per torrent.
// The engine takes a piece as had once its bytes are in the page cache; a stored
// torrent must claim it only once they are on the disk, or a power cut brings it
// back claiming zeros. The disk I/O notes each finished write here; the resume
// store syncs a torrent's written files before it stores the pieces the torrent has.
//
// Threads: any. One mutex guards the lists; the syncs themselves run without it, on
// the caller's thread. Torrents are keyed by the hash the engine hands its storage.
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include <libtorrent/info_hash.hpp>
#include <libtorrent/sha1_hash.hpp>
#include <libtorrent/units.hpp>

class unsynced_files {
 public:
  // Syncs one file (or, with `folder`, a folder's entries) to the disk; 0 or the
  // errno. Tests pass one that records the calls.
  using sync_fn = std::function<int(const std::string& path, bool folder)>;
  explicit unsynced_files(sync_fn sync = {});

  // `file` of torrent `id` was written; `path_of()` gives its path, asked only when
  // the file is not listed yet.
  template <typename PathOf>
  void note(const lt::sha1_hash& id, lt::file_index_t file, PathOf path_of) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto& written = m_torrents[id].written;
    if (written.count(file) == 0) written.emplace(file, path_of());
  }
  // `file` of `id` now lies at `path` with whatever it held: moved or renamed files
  // are listed again (a move across file systems copies them).
  void relocate(const lt::sha1_hash& id, lt::file_index_t file, const std::string& path);
  // The torrent is gone from the resume store: nothing of it needs syncing.
  void forget(const lt::info_hash_t& ids);
  // True when `ids` has written files that are not synced yet.
  bool pending(const lt::info_hash_t& ids) const;
  // Syncs every file of `ids` written before the call (and, the first time a path
  // is synced, its folder, which holds the file's entry). A file that is gone needs
  // nothing. False when a sync failed: `failed` names the file, `error` is the
  // errno, and the files not synced stay listed.
  bool sync(const lt::info_hash_t& ids, std::string& failed, int& error);

 private:
  struct torrent_files {
    std::map<lt::file_index_t, std::string> written;
    std::set<std::string> synced;  // paths synced once: their folders were synced then
  };
  // The keys `ids` may be stored under: the engine names a storage by its best hash.
  static std::set<lt::sha1_hash> keys_of(const lt::info_hash_t& ids);

  sync_fn m_sync;
  mutable std::mutex m_mutex;
  std::map<lt::sha1_hash, torrent_files> m_torrents;
};

// Writes the page cache of `path` to the disk (fdatasync; fsync for a folder); 0 or
// the errno.
int sync_to_disk(const std::string& path, bool folder);
