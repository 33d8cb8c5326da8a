#pragma once
// Whole pieces of torrents for the handlers that serve file data while a torrent
// may still be downloading. A session plugin: read_piece() registers a promise
// for (torrent, piece) and asks the engine for the piece with a deadline; the
// engine's read_piece_alert fulfils every promise of that key.
//
// A removal ends the requests of its torrent, also those made after it by a
// reader that looked the torrent up just before.
//
// A reader that moves on (a seek, a stream that ends) cancels what it asked for:
// a piece no request waits for any more loses its deadline in the engine, so that
// it no longer goes before the rest.
//
// The engine keeps one deadline per piece: a later deadline without the alert
// flag would take back an earlier one's read, so every deadline of a piece goes
// through here (want_piece() leaves a read in place). A deadline the engine drops
// while requests wait (one taken back by cancel() just before a new request, a
// file set not to download) is asked for again on the next tick, and so is every
// piece still waited for, by a request made before, a few seconds after its torrent
// finished or was checked: a wait ends once its piece is there, whoever moved the
// engine's deadlines.
//
// Owned by the session host (shared pointer, added with session::add_extension).
// read_piece(), want_piece() and cancel() run on the HTTP worker threads,
// on_alert() and on_tick() on the engine's network thread, abort() on the thread
// that shuts the host down. One mutex guards all state; calls that wait for the
// engine are made without it (the engine's own calls only post).
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <boost/shared_array.hpp>
#include <libtorrent/extensions.hpp>
#include <libtorrent/sha1_hash.hpp>
#include <libtorrent/time.hpp>
#include <libtorrent/torrent_handle.hpp>

#include "session/thread_checker.hpp"

namespace pelmo::serving {

struct piece_entry {
  boost::shared_array<char> buffer;  // empty when the engine could not read the piece
  int size = 0;                      // valid bytes in buffer; 0 when the read failed
  int piece = 0;
};

class file_requests final : public lt::plugin {
 public:
  // How long an entry may wait for its piece before the tick sweep drops it.
  static constexpr std::chrono::seconds default_lifetime{600};
  // Entries the sweep examines per engine tick.
  static constexpr int sweep_per_tick = 16;

  file_requests() = default;
  file_requests(const file_requests&) = delete;
  file_requests& operator=(const file_requests&) = delete;

  // Names one request for cancel(); 0 names none.
  using request_id = std::uint64_t;

  // A future of the piece, fulfilled when the engine delivers it, broken when the
  // torrent is removed, the object aborted or the entry outlives `lifetime`.
  // Empty (not valid()) when aborted or when the handle names no torrent. Other
  // engine failures propagate. `id`, when given, receives the request's name.
  std::future<piece_entry> read_piece(const lt::torrent_handle& torrent, int piece, int deadline_ms,
                                      std::chrono::milliseconds lifetime = default_lifetime,
                                      request_id* id = nullptr);
  // Asks the engine to download the piece by the deadline, without reading it. A
  // piece that is already asked for keeps its request (and its read). 0 when
  // aborted or the torrent is gone.
  request_id want_piece(const lt::torrent_handle& torrent, int piece, int deadline_ms,
                        std::chrono::milliseconds lifetime = default_lifetime);
  // Drops those of `ids` that still wait (their futures break). A piece of the
  // torrent that no request waits for any more and that the torrent lacks loses
  // its deadline and gets back the priority of its files.
  void cancel(const lt::torrent_handle& torrent, const std::vector<request_id>& ids);

  // Breaks every waiting future and refuses all later requests.
  void abort();

  // Entries waiting for their piece (for tests and diagnostics).
  std::size_t pending_count() const;

  feature_flags_t implemented_features() override;
  void on_alert(const lt::alert* a) override;
  void on_tick() override;

 private:
  using key = std::pair<lt::sha1_hash, int>;
  struct request_entry {
    std::shared_ptr<std::promise<piece_entry>> promise;  // none for a wanted piece
    lt::time_point expiry;
    request_id id = 0;
  };
  using entry_map = std::multimap<key, request_entry>;

  // Erases [first, last), keeping the sweep cursor valid.
  void erase_range(entry_map::iterator first, entry_map::iterator last);
  // Queues a new read of every piece of the torrent `id` that requests up to
  // `last_asked` (by name) wait for.
  void rearm_torrent_locked(const lt::torrent_handle& h, const lt::sha1_hash& id,
                            request_id last_asked);

  // A piece whose waiting requests need the engine's read asked for again.
  struct rearm_entry {
    lt::torrent_handle torrent;
    int piece = 0;
  };
  // A torrent whose waiting requests are looked at again once `due` passed: those
  // made up to `last_asked`, before it finished or was checked. A later one was
  // asked of an engine that knew the outcome; asking again could read its piece a
  // second time while the first read is under way.
  struct late_check {
    lt::torrent_handle torrent;
    lt::sha1_hash id;
    lt::time_point due;
    request_id last_asked = 0;
  };

  mutable std::mutex m_mutex;
  bool m_aborted = false;
  // Torrents the engine removed whose object has not gone yet: their handles still
  // look valid and take deadlines that nothing answers. A request for one is
  // refused, as for a handle already invalid; each leaves once its object has gone.
  std::set<lt::torrent_handle> m_removed;
  request_id m_last_id = 0;
  entry_map m_pending;
  entry_map::iterator m_cursor = m_pending.end();
  // Filled by on_alert(), asked of the engine by the next on_tick(): a call into the
  // engine from inside its alert could change what the engine is walking.
  std::vector<rearm_entry> m_rearm;
  std::vector<late_check> m_late_checks;
  pelmo::session::thread_checker m_network_thread;  // binds on the engine's first call
};

}  // namespace pelmo::serving
