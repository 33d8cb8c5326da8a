#pragma once
// The files the engine wrote since they were last synced to the disk, per torrent.
// The engine takes a piece as had once its bytes are in the page cache; a stored
// torrent must claim it only once they are on the disk, or a power cut brings it
// back claiming zeros. The disk I/O lists a file as soon as it takes a write to it,
// and tells when that write is done; the resume store syncs a torrent's written
// files before it stores the pieces the torrent has.
//
// The engine may hash a piece from the bytes still waiting to be written, take it
// as had and save it in resume data before the write's completion has run: so a
// file is listed from the write's start, and a sync first waits for every write to
// the torrent taken before it began, and takes a file off the list only when
// nothing was written to or moved onto it since.
//
// Threads: any. One mutex guards the lists; the syncs themselves, and their waits
// for writes (bounded by the sync's deadline), run without it, on the caller's
// thread. Torrents are keyed by the hash the engine hands its storage.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include <libtorrent/info_hash.hpp>
#include <libtorrent/sha1_hash.hpp>
#include <libtorrent/units.hpp>

namespace pelmo::engine {

class unsynced_files {
 public:
  // Syncs one file (or, with `folder`, a folder's entries) to the disk; 0 or the
  // errno. Tests pass one that records the calls.
  using sync_fn = std::function<int(const std::string& path, bool folder)>;
  // `write_wait` bounds how long a sync waits for the writes it must take to the
  // disk.
  explicit unsynced_files(sync_fn sync = {},
                          std::chrono::milliseconds write_wait = std::chrono::seconds(30));

  // One write to a torrent's files, from when it is taken until it is done.
  struct write_ticket {
    lt::sha1_hash id;
    std::uint64_t life = 0;  // of the torrent's list: one forgotten meanwhile is not touched
    std::uint64_t seq = 0;
  };

  // A write to files `first` to `last` of torrent `id` is taken: they are listed
  // from now. `path_of(file)` gives a file's path, asked only when it is not listed
  // yet. `done()` takes the ticket once the write is done or failed.
  template <typename PathOf>
  write_ticket writing(const lt::sha1_hash& id, lt::file_index_t first, lt::file_index_t last,
                       PathOf path_of) {
    std::lock_guard<std::mutex> lock(m_mutex);
    torrent_files& torrent = torrent_of(id);
    const std::uint64_t change = ++torrent.changes;
    for (lt::file_index_t i = first; i <= last; ++i) {
      auto listed = torrent.written.find(i);
      if (listed == torrent.written.end())
        listed = torrent.written.emplace(i, listed_file{path_of(i), 0}).first;
      listed->second.change = change;
    }
    const std::uint64_t seq = torrent.first_writing + torrent.writing.size();
    torrent.writing.push_back(false);
    return {id, torrent.life, seq};
  }
  void done(const write_ticket& ticket);
  // `file` of `id` now lies at `path` with whatever it held: moved or renamed files
  // are listed again (a move across file systems copies them).
  void relocate(const lt::sha1_hash& id, lt::file_index_t file, const std::string& path);
  // The torrent is gone from the resume store: nothing of it needs syncing.
  void forget(const lt::info_hash_t& ids);
  // True when `ids` has written files that are not synced yet.
  bool pending(const lt::info_hash_t& ids) const;
  // Syncs every file of `ids` listed before the call, once every write to the
  // torrent taken before the call is done (and, the first time a path is synced,
  // its folder, which holds the file's entry). A file that is gone needs nothing.
  // False when a sync failed, or a write was not done within the wait: `failed`
  // names the file, `error` is the errno (EAGAIN for the wait), and the files not
  // synced stay listed.
  bool sync(const lt::info_hash_t& ids, std::string& failed, int& error);

 private:
  struct listed_file {
    std::string path;
    std::uint64_t change = 0;  // the torrent's count of changes at its last write or move
  };
  struct torrent_files {
    std::uint64_t life = 0;
    std::map<lt::file_index_t, listed_file> written;
    std::set<std::string> synced;  // paths synced once: their folders were synced then
    std::uint64_t changes = 0;     // writes taken and files moved
    // The writes from `first_writing` on, each true once done: the front is popped
    // while done, so every write before `first_writing` is done.
    std::uint64_t first_writing = 0;
    std::deque<bool> writing;
  };
  // The keys `ids` may be stored under: the engine names a storage by its best hash.
  static std::set<lt::sha1_hash> keys_of(const lt::info_hash_t& ids);
  // Under m_mutex.
  torrent_files& torrent_of(const lt::sha1_hash& id);
  // Syncs the files of the torrent stored under `key`; as sync().
  bool sync_one(const lt::sha1_hash& key, std::string& failed, int& error);

  sync_fn m_sync;
  std::chrono::milliseconds m_write_wait;
  mutable std::mutex m_mutex;
  std::condition_variable m_writes_done;  // a write is done or a torrent forgotten
  std::uint64_t m_lives = 0;
  std::map<lt::sha1_hash, torrent_files> m_torrents;
};

// Writes the page cache of `path` to the disk (fdatasync; fsync for a folder); 0 or
// the errno.
int sync_to_disk(const std::string& path, bool folder);

}  // namespace pelmo::engine
