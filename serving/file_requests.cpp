#include "serving/file_requests.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "engine/torrent_handle_helpers.hpp"
#include "engine/torrent_id.hpp"

namespace pelmo::serving {

namespace {

// The deadline of a piece asked for again for requests that still wait.
constexpr int rearm_deadline_ms = 500;
// The engine reads a finished piece for its deadline at once; one still waited for
// this long after its torrent finished or was checked lost its read.
constexpr auto late_check_delay = std::chrono::seconds(5);

// The priority the engine gives a piece from the files it holds part of.
lt::download_priority_t files_priority(const lt::file_storage& files,
                                       const std::vector<lt::download_priority_t>& priorities,
                                       int piece) {
  lt::download_priority_t best = lt::dont_download;
  const lt::piece_index_t index(piece);
  for (const lt::file_slice& slice : files.map_block(index, 0, files.piece_size(index))) {
    if (files.pad_file_at(slice.file_index)) continue;
    const auto at = static_cast<std::size_t>(static_cast<int>(slice.file_index));
    best = std::max(best, at < priorities.size() ? priorities[at] : lt::default_priority);
  }
  return best;
}

}  // namespace

std::future<piece_entry> file_requests::read_piece(const lt::torrent_handle& torrent, int piece,
                                                   int deadline_ms,
                                                   std::chrono::milliseconds lifetime,
                                                   request_id* name) {
  if (name != nullptr) *name = 0;
  const lt::sha1_hash id =
      torrent.is_valid() ? pelmo::engine::torrent_id(torrent) : lt::sha1_hash();
  auto promise = std::make_shared<std::promise<piece_entry>>();
  {
    std::lock_guard<std::mutex> l(m_mutex);
    if (m_aborted || m_removed.count(torrent) != 0) return {};
    const request_id next = ++m_last_id;
    m_pending.emplace(key(id, piece),
                      request_entry{promise, lt::clock_type::now() + lifetime, next});
    if (name != nullptr) *name = next;
  }
  std::future<piece_entry> future = promise->get_future();
  // Registered first: the alert may arrive on the network thread before this returns.
  try {
    torrent.set_piece_deadline(lt::piece_index_t(piece), deadline_ms,
                               lt::torrent_handle::alert_when_available);
  } catch (const lt::system_error& e) {
    if (!pelmo::engine::is_invalid_handle(e)) throw;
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
    return {};
  }
  return future;
}

file_requests::request_id file_requests::want_piece(const lt::torrent_handle& torrent, int piece,
                                                    int deadline_ms,
                                                    std::chrono::milliseconds lifetime) {
  if (!torrent.is_valid()) return 0;
  const key k(pelmo::engine::torrent_id(torrent), piece);
  std::lock_guard<std::mutex> l(m_mutex);
  if (m_aborted || m_removed.count(torrent) != 0) return 0;
  // A second deadline would replace the first one's flags, and so its read.
  const bool asked = m_pending.count(k) != 0;
  const auto it = m_pending.emplace(k, request_entry{nullptr, lt::clock_type::now() + lifetime, 0});
  it->second.id = ++m_last_id;
  if (asked) return it->second.id;
  try {
    // Only posted to the network thread: safe under the mutex, and ordered with
    // the deadlines cancel() takes back.
    torrent.set_piece_deadline(lt::piece_index_t(piece), deadline_ms);
  } catch (const lt::system_error& e) {
    erase_range(it, std::next(it));
    if (!pelmo::engine::is_invalid_handle(e)) throw;
    return 0;
  }
  return it->second.id;
}

void file_requests::cancel(const lt::torrent_handle& torrent, const std::vector<request_id>& ids) {
  if (ids.empty() || !torrent.is_valid()) return;
  const std::set<request_id> names(ids.begin(), ids.end());
  const lt::sha1_hash id = pelmo::engine::torrent_id(torrent);
  const auto first_key = key(id, std::numeric_limits<int>::min());
  const auto last_key = key(id, std::numeric_limits<int>::max());
  {
    // Most requests of a reader were answered already.
    std::lock_guard<std::mutex> l(m_mutex);
    const auto end = m_pending.upper_bound(last_key);
    const auto named = std::find_if(m_pending.lower_bound(first_key), end,
                                    [&](const auto& e) { return names.count(e.second.id) != 0; });
    if (named == end) return;
  }
  // What is asked of the engine waits for its network thread: before the mutex.
  std::shared_ptr<const lt::torrent_info> info;
  lt::typed_bitfield<lt::piece_index_t> have;
  std::vector<lt::download_priority_t> priorities;
  try {
    info = torrent.torrent_file();
    have = torrent.status(lt::torrent_handle::query_pieces).pieces;
    priorities = torrent.get_file_priorities();
  } catch (const lt::system_error& e) {
    if (!pelmo::engine::is_invalid_handle(e)) throw;
    info.reset();  // gone: its entries go with the removal
  }
  std::lock_guard<std::mutex> l(m_mutex);
  auto it = m_pending.lower_bound(first_key);
  const auto end = m_pending.upper_bound(last_key);
  while (it != end) {
    const int piece = it->first.second;
    const auto next_key = m_pending.upper_bound(it->first);
    bool dropped = false, left = false;
    while (it != next_key) {
      if (names.count(it->second.id) == 0) {
        left = true;
        ++it;
        continue;
      }
      const auto erased = it++;
      erase_range(erased, it);
      dropped = true;
    }
    if (!dropped || left || !info || piece >= have.size() || have[lt::piece_index_t(piece)])
      continue;
    try {
      torrent.reset_piece_deadline(lt::piece_index_t(piece));
      torrent.piece_priority(lt::piece_index_t(piece),
                             files_priority(info->files(), priorities, piece));
    } catch (const lt::system_error& e) {
      if (!pelmo::engine::is_invalid_handle(e)) throw;
      return;
    }
  }
}

void file_requests::abort() {
  std::lock_guard<std::mutex> l(m_mutex);
  m_aborted = true;
  m_pending.clear();
  m_rearm.clear();
  m_late_checks.clear();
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

void file_requests::erase_range(entry_map::iterator first, entry_map::iterator last) {
  for (auto it = first; it != last; ++it) {
    if (it == m_cursor) {
      m_cursor = last;
      break;
    }
  }
  m_pending.erase(first, last);
}

void file_requests::rearm_torrent_locked(const lt::torrent_handle& h, const lt::sha1_hash& id,
                                         request_id last_asked) {
  auto it = m_pending.lower_bound(key(id, std::numeric_limits<int>::min()));
  const auto end = m_pending.upper_bound(key(id, std::numeric_limits<int>::max()));
  int last = -1;
  for (; it != end; ++it) {
    if (!it->second.promise || it->second.id > last_asked || it->first.second == last) continue;
    last = it->first.second;
    m_rearm.push_back({h, last});
  }
}

void file_requests::on_alert(const lt::alert* a) {
  PELMO_ASSERT_THREAD(m_network_thread);
  if (const auto* rp = lt::alert_cast<lt::read_piece_alert>(a)) {
    // Called on the network thread: only the handle's immutable info-hash is read.
    const key k(pelmo::engine::torrent_id(rp->handle), static_cast<int>(rp->piece));
    std::lock_guard<std::mutex> l(m_mutex);
    auto range = m_pending.equal_range(k);
    if (range.first == range.second) return;
    if (rp->error == lt::error_code(boost::system::errc::operation_canceled,
                                    boost::system::generic_category())) {
      // The engine dropped the piece's deadline, not its data: the requests still
      // wait, so it is asked for again. A removal ends them by its own alert.
      if (std::any_of(range.first, range.second, [](const auto& e) { return e.second.promise; }))
        m_rearm.push_back({rp->handle, k.second});
      return;
    }
    for (auto it = range.first; it != range.second; ++it) {
      // A failed read carries no buffer; the waiters see an empty one.
      piece_entry entry;
      entry.piece = k.second;
      if (!rp->error && rp->buffer) {
        entry.buffer = rp->buffer;
        entry.size = rp->size;
      }
      if (it->second.promise) it->second.promise->set_value(std::move(entry));
    }
    erase_range(range.first, range.second);
    return;
  }
  const lt::torrent_alert* done = lt::alert_cast<lt::torrent_finished_alert>(a);
  // Pieces a check finds on disk are not downloaded, so no deadline may read them.
  if (!done) done = lt::alert_cast<lt::torrent_checked_alert>(a);
  if (done) {
    // Every wanted piece is there now; a wait whose read went astray ends soon after.
    const lt::sha1_hash id = pelmo::engine::torrent_id(done->handle);
    std::lock_guard<std::mutex> l(m_mutex);
    if (m_aborted) return;
    m_late_checks.push_back(
        {done->handle, id, lt::clock_type::now() + late_check_delay, m_last_id});
    return;
  }
  if (const auto* removed = lt::alert_cast<lt::torrent_removed_alert>(a)) {
    const lt::sha1_hash id = pelmo::engine::torrent_id(removed->info_hashes);
    std::lock_guard<std::mutex> l(m_mutex);
    if (removed->handle.is_valid()) m_removed.insert(removed->handle);
    auto first = m_pending.lower_bound(key(id, std::numeric_limits<int>::min()));
    auto last = m_pending.upper_bound(key(id, std::numeric_limits<int>::max()));
    erase_range(first, last);
  }
}

void file_requests::on_tick() {
  PELMO_ASSERT_THREAD(m_network_thread);
  std::vector<rearm_entry> rearm;
  {
    std::lock_guard<std::mutex> l(m_mutex);
    const lt::time_point now = lt::clock_type::now();
    for (auto it = m_late_checks.begin(); it != m_late_checks.end();) {
      if (it->due > now) {
        ++it;
        continue;
      }
      rearm_torrent_locked(it->torrent, it->id, it->last_asked);
      it = m_late_checks.erase(it);
    }
    rearm.swap(m_rearm);
    for (auto it = m_removed.begin(); it != m_removed.end();)
      it = it->is_valid() ? std::next(it) : m_removed.erase(it);
    for (int i = 0; i < sweep_per_tick && !m_pending.empty(); ++i) {
      if (m_cursor == m_pending.end()) m_cursor = m_pending.begin();
      if (m_cursor->second.expiry < now) {
        m_cursor = m_pending.erase(m_cursor);
      } else {
        ++m_cursor;
      }
    }
    if (m_pending.empty()) m_cursor = m_pending.end();
  }
  // Without the mutex: a piece on disk is read at once, and its alert takes it.
  for (const rearm_entry& r : rearm) {
    try {
      r.torrent.set_piece_deadline(lt::piece_index_t(r.piece), rearm_deadline_ms,
                                   lt::torrent_handle::alert_when_available);
    } catch (const lt::system_error&) {
      // Gone: its removal ends the waits.
    }
  }
}

}  // namespace pelmo::serving
