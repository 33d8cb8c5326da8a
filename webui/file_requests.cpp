/*
 * Turns piece reads into futures. read_piece files a promise under the torrent's info-hash and
 * piece index, then asks the torrent for that piece by a deadline. On the network thread, on_alert
 * fulfils every promise waiting on that key when the read alert comes, and drops a removed
 * torrent's entries, leaving their futures without a value. on_tick sweeps expired entries a few
 * at a time from m_cursor, which erase_range keeps valid. All map access holds m_mutex, and
 * abort() empties the map and refuses later requests.
 */
#include "webui/file_requests.hpp"

#include <limits>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/error_code.hpp>

#include "session/file_helpers.hpp"
#include "session/torrent_handle_helpers.hpp"

std::future<piece_entry> file_requests::read_piece(const lt::torrent_handle& torrent, int piece,
                                                   int deadline_ms,
                                                   std::chrono::milliseconds lifetime) {
  // An invalid handle gets a default hash. set_piece_deadline then throws, and the entry is taken
  // out again below.
  const lt::sha1_hash id = torrent.is_valid() ? torrent_id(torrent) : lt::sha1_hash();
  auto promise = std::make_shared<std::promise<piece_entry>>();
  {
    std::lock_guard<std::mutex> l(m_mutex);
    if (m_aborted) return {};
    // Several requests for the same piece share one key, and each keeps its own promise.
    m_pending.emplace(key(id, piece), request_entry{promise, lt::clock_type::now() + lifetime});
  }
  std::future<piece_entry> future = promise->get_future();
  // Registered first: the alert may arrive on the network thread before this returns.
  try {
    torrent.set_piece_deadline(lt::piece_index_t(piece), deadline_ms,
                               lt::torrent_handle::alert_when_available);
  } catch (const lt::system_error& e) {
    // Any other error propagates with the entry still filed; a read alert, a removal or the expiry
    // sweep takes it out later.
    if (!is_invalid_handle(e)) throw;
    // No torrent will ever answer this entry; drop it now. It may already be
    // gone (an abort or a removal in between), so look for our own promise.
    std::lock_guard<std::mutex> l(m_mutex);
    auto range = m_pending.equal_range(key(id, piece));
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second.promise == promise) {
        erase_range(it, std::next(it));
        break;
      }
    }
    // The caller gets a default future, whose valid() is false.
    return {};
  }
  return future;
}

void file_requests::abort() {
  std::lock_guard<std::mutex> l(m_mutex);
  m_aborted = true;
  m_pending.clear();
  m_cursor = m_pending.end();
}

std::size_t file_requests::pending_count() const {
  std::lock_guard<std::mutex> l(m_mutex);
  return m_pending.size();
}

lt::plugin::feature_flags_t file_requests::implemented_features() {
  PELMO_ASSERT_THREAD(m_network_thread);
  return tick_feature | alert_feature;
}

// If the range holds the sweep cursor, the cursor moves to last, the first entry after the erased
// ones, so on_tick never steps from an erased iterator.
void file_requests::erase_range(entry_map::iterator first, entry_map::iterator last) {
  for (auto it = first; it != last; ++it) {
    if (it == m_cursor) {
      m_cursor = last;
      break;
    }
  }
  m_pending.erase(first, last);
}

void file_requests::on_alert(const lt::alert* a) {
  PELMO_ASSERT_THREAD(m_network_thread);
  if (const auto* rp = lt::alert_cast<lt::read_piece_alert>(a)) {
    // Called on the network thread: only the handle's immutable info-hash is read.
    const key k(torrent_id(rp->handle), static_cast<int>(rp->piece));
    std::lock_guard<std::mutex> l(m_mutex);
    auto range = m_pending.equal_range(k);
    for (auto it = range.first; it != range.second; ++it) {
      // A failed read carries no buffer; the waiters see an empty one.
      piece_entry entry;
      entry.piece = k.second;
      if (!rp->error && rp->buffer) {
        entry.buffer = rp->buffer;
        entry.size = rp->size;
      }
      it->second.promise->set_value(std::move(entry));
    }
    erase_range(range.first, range.second);
    return;
  }
  if (const auto* removed = lt::alert_cast<lt::torrent_removed_alert>(a)) {
    const lt::sha1_hash id = torrent_id(removed->info_hashes);
    std::lock_guard<std::mutex> l(m_mutex);
    // Keys are ordered by hash and then by piece, so one torrent's entries sit together, and the
    // int minimum and maximum pieces bound all of them.
    auto first = m_pending.lower_bound(key(id, std::numeric_limits<int>::min()));
    auto last = m_pending.upper_bound(key(id, std::numeric_limits<int>::max()));
    erase_range(first, last);
  }
}

void file_requests::on_tick() {
  PELMO_ASSERT_THREAD(m_network_thread);
  std::lock_guard<std::mutex> l(m_mutex);
  if (m_pending.empty()) {
    m_cursor = m_pending.end();
    return;
  }
  const lt::time_point now = lt::clock_type::now();
  // At most sweep_per_tick entries are examined per tick, wrapping to begin at the end; a map
  // smaller than that can be visited twice in one tick.
  for (int i = 0; i < sweep_per_tick && !m_pending.empty(); ++i) {
    if (m_cursor == m_pending.end()) m_cursor = m_pending.begin();
    if (m_cursor->second.expiry < now) {
      m_cursor = m_pending.erase(m_cursor);
    } else {
      ++m_cursor;
    }
  }
}
