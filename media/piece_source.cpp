#include "media/piece_source.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

#include <libtorrent/error_code.hpp>

#include <libtorrent/torrent_status.hpp>

#include "engine/torrent_handle_helpers.hpp"
#include "serving/piece_range_reader.hpp"

extern "C" {
#include <libavutil/error.h>
}

namespace pelmo::media {

namespace {

constexpr int request_deadline_ms = 500;
constexpr int ahead_deadline_step_ms = 1000;
constexpr auto wait_slice = std::chrono::milliseconds(100);
// How often a waiting read looks at the torrent's state.
constexpr auto state_interval = std::chrono::seconds(1);
// The lifetime of a request of a stream that waits while the torrent is active. A
// request renewed after it expired could read the piece twice (the engine still
// reads it for the expired one), so it is long: removal and abort end it sooner.
constexpr auto stream_request_lifetime = std::chrono::hours(1);

}  // namespace

piece_source::piece_source(lt::torrent_handle torrent, std::shared_ptr<const lt::torrent_info> info,
                           int file, pelmo::serving::file_requests& requests,
                           piece_wait_options wait)
    : m_torrent(std::move(torrent)),
      m_info(std::move(info)),
      m_requests(requests),
      m_wait(std::move(wait)),
      m_file(file) {
  const lt::file_storage& files = m_info->files();
  const lt::file_index_t index(file);
  m_file_size = files.file_size(index);
  m_last_piece = m_file_size > 0 ? static_cast<int>(files.map_file(index, m_file_size - 1, 0).piece)
                                 : static_cast<int>(files.map_file(index, 0, 0).piece);
  const int piece_length = std::max(1, files.piece_length());
  m_ahead = std::max(1, read_ahead_bytes / piece_length);
  m_download_ahead = download_ahead_bytes / piece_length;
}

piece_source::~piece_source() {
  std::vector<pelmo::serving::file_requests::request_id> ids;
  for (const wanted_piece& w : m_wanted) ids.push_back(w.id);
  for (const pending_piece& p : m_pending) ids.push_back(p.id);
  try {
    m_requests.cancel(m_torrent, ids);
  } catch (const std::exception&) {
    // The engine's fault; the requests expire on their own.
  }
}

void piece_source::cancel_wanted(int before) {
  std::vector<pelmo::serving::file_requests::request_id> ids;
  for (auto it = m_wanted.begin(); it != m_wanted.end();) {
    if (it->index < before) {
      ids.push_back(it->id);
      it = m_wanted.erase(it);
    } else {
      ++it;
    }
  }
  m_requests.cancel(m_torrent, ids);
}

int piece_source::read(std::int64_t offset, std::uint8_t* out, int size) {
  PELMO_ASSERT_THREAD(m_owner);
  if (offset < 0 || offset >= m_file_size || size <= 0) return AVERROR(EIO);
  const lt::peer_request at = m_info->files().map_file(lt::file_index_t(m_file), offset, 0);
  const int index = static_cast<int>(at.piece);
  auto held = std::find_if(m_held.begin(), m_held.end(),
                           [&](const held_piece& p) { return p.index == index; });
  if (held == m_held.end()) {
    held_piece piece;
    const int r = fetch(index, piece);
    if (r < 0) return r;
    m_held.push_back(std::move(piece));
    // The file's last piece (where containers keep their index, which demuxers
    // read first) stays beside the kept ones until the stream gets there.
    const auto last_held = std::find_if(
        m_held.begin(), m_held.end(), [&](const held_piece& p) { return p.index == m_last_piece; });
    const int limit = kept_pieces + (last_held != m_held.end() && index != m_last_piece ? 1 : 0);
    if (static_cast<int>(m_held.size()) > limit)
      m_held.erase(m_held.begin() == last_held ? std::next(m_held.begin()) : m_held.begin());
    held = std::prev(m_held.end());
  }
  if (at.start >= held->size) return AVERROR(EIO);
  const int n = std::min(size, held->size - at.start);
  std::memcpy(out, held->data.get() + at.start, static_cast<std::size_t>(n));
  return n;
}

int piece_source::fetch(int index, held_piece& out) {
  // Pieces asked for ahead stay asked for when the reader jumps (a demuxer looking
  // at the end of the file comes back); only the oldest beyond a few are dropped.
  pending_piece pending;
  const auto asked = std::find_if(m_pending.begin(), m_pending.end(),
                                  [&](const pending_piece& p) { return p.index == index; });
  if (asked != m_pending.end()) {
    pending = std::move(*asked);
    m_pending.erase(asked);
  } else {
    const int r = request(index, pending);
    if (r < 0) return r;
  }
  read_ahead(index);
  if (static_cast<int>(m_pending.size()) > 2 * m_ahead) {
    std::vector<pelmo::serving::file_requests::request_id> dropped;
    while (static_cast<int>(m_pending.size()) > 2 * m_ahead) {
      dropped.push_back(m_pending.front().id);
      m_pending.pop_front();
    }
    m_requests.cancel(m_torrent, dropped);
  }
  pelmo::serving::piece_entry entry;
  const int r = wait(pending, entry);
  if (r < 0) {
    // A read given up on (cancelled, say) must not keep its piece first.
    m_requests.cancel(m_torrent, {pending.id});
    return r;
  }
  out.index = index;
  out.data = entry.buffer;
  out.size = entry.size;
  return 0;
}

std::chrono::milliseconds piece_source::request_lifetime() const {
  return m_wait.while_active ? std::chrono::milliseconds(stream_request_lifetime)
                             : m_wait.piece_timeout + std::chrono::seconds(1);
}

int piece_source::request(int index, pending_piece& out) {
  out.index = index;
  out.future =
      m_requests.read_piece(m_torrent, index, request_deadline_ms, request_lifetime(), &out.id);
  if (out.future.valid()) return 0;
  return m_torrent.is_valid() ? AVERROR(EIO) : AVERROR(ENOENT);
}

void piece_source::read_ahead(int index) {
  for (int k = 1; k <= m_ahead; ++k) {
    const int next = index + k;
    if (next > m_last_piece) break;
    const bool known = std::any_of(m_held.begin(), m_held.end(),
                                   [&](const held_piece& p) { return p.index == next; }) ||
                       std::any_of(m_pending.begin(), m_pending.end(),
                                   [&](const pending_piece& p) { return p.index == next; });
    if (known) continue;
    pending_piece pending;
    pending.index = next;
    pending.future = m_requests.read_piece(m_torrent, next, k * ahead_deadline_step_ms,
                                           request_lifetime(), &pending.id);
    if (!pending.future.valid()) return;
    m_pending.push_back(std::move(pending));
  }
  // Further pieces only download first; nothing reads them yet. After a seek the
  // window starts again from the reader.
  const int last = std::min(m_last_piece, index + m_ahead + m_download_ahead);
  if (m_deadlines_upto < index || m_deadlines_upto > last) {
    // The reader jumped: what lay ahead of it before is no longer wanted first.
    cancel_wanted(std::numeric_limits<int>::max());
    m_deadlines_upto = index + m_ahead;
  } else if (static_cast<int>(m_wanted.size()) > 2 * (m_download_ahead + m_ahead)) {
    // Pieces the reader passed were read (which ends their requests) or skipped.
    cancel_wanted(index);
  }
  for (int next = std::max(index + m_ahead + 1, m_deadlines_upto + 1); next <= last; ++next) {
    const pelmo::serving::file_requests::request_id id = m_requests.want_piece(
        m_torrent, next, (next - index + 1) * ahead_deadline_step_ms, request_lifetime());
    if (id == 0) return;  // the torrent is gone or the requests aborted; the wait notices
    m_wanted.push_back({next, id});
    m_deadlines_upto = next;
  }
}

int piece_source::torrent_error(int index) const {
  try {
    const lt::torrent_status st = m_torrent.status(lt::status_flags_t{});
    if (pelmo::serving::fetches_no_pieces(st) && !m_torrent.have_piece(lt::piece_index_t(index)))
      return piece_not_available_error;
    return 0;
  } catch (const lt::system_error& e) {
    if (pelmo::engine::is_invalid_handle(e)) return AVERROR(ENOENT);
    throw;
  }
}

int piece_source::wait(pending_piece& pending, pelmo::serving::piece_entry& out) {
  using clock = std::chrono::steady_clock;
  const auto started = clock::now();
  auto next_check = started;
  for (;;) {
    if (pending.future.wait_for(wait_slice) == std::future_status::ready) {
      try {
        out = pending.future.get();
        // A failed disk read comes without data.
        return out.buffer && out.size > 0 ? 0 : AVERROR(EIO);
      } catch (const std::future_error&) {
        // Broken: the torrent was removed, the requests aborted, or the request
        // outlived its lifetime while the piece is still missing.
        if (!m_torrent.is_valid()) return AVERROR(ENOENT);
        if (!m_wait.while_active) return AVERROR(EIO);
        const int r = request(pending.index, pending);
        if (r < 0) return r;
      }
    }
    if (m_wait.cancelled && m_wait.cancelled()) return AVERROR_EXIT;
    const auto now = clock::now();
    if (!m_wait.while_active && now - started >= m_wait.piece_timeout) return AVERROR(EIO);
    if (now >= next_check) {
      next_check = now + state_interval;
      const int r = torrent_error(pending.index);
      if (r < 0) return r;
    }
  }
}

}  // namespace pelmo::media
