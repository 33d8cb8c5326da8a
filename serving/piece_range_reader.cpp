#include "serving/piece_range_reader.hpp"

#include <algorithm>
#include <stdexcept>

#include <libtorrent/torrent_status.hpp>

namespace pelmo::serving {

namespace {

constexpr int window_bytes = 8 * 1024 * 1024;
constexpr int request_deadline_ms = 500;
constexpr int prefetch_deadline_ms = 1000;
constexpr auto wait_slice = std::chrono::milliseconds(100);
// How often a wait looks whether the torrent was stopped meanwhile.
constexpr auto state_interval = std::chrono::seconds(1);

bool has_pieces(const lt::torrent_status& st, int first, int end) {
  for (int i = first; i < end; ++i) {
    const lt::piece_index_t p(i);
    if (st.pieces.empty() || p >= st.pieces.end_index() || !st.pieces.get_bit(p)) return false;
  }
  return true;
}

}  // namespace

bool fetches_no_pieces(const lt::torrent_status& st) {
  // An auto-managed torrent is paused only until the queue starts it.
  const bool stopped =
      (st.flags & lt::torrent_flags::paused) && !(st.flags & lt::torrent_flags::auto_managed);
  return stopped || (st.flags & lt::torrent_flags::upload_mode);
}

bool range_is_downloaded(const lt::torrent_handle& torrent, const lt::file_storage& files, int file,
                         std::int64_t offset, std::int64_t length) noexcept {
  if (file < 0 || file >= files.num_files() || offset < 0 || length < 1) return false;
  const lt::file_index_t index(file);
  if (length > files.file_size(index) - offset) return false;
  try {
    const lt::peer_request first = files.map_file(index, offset, 0);
    const lt::peer_request last = files.map_file(index, offset + length - 1, 0);
    const lt::torrent_status st = torrent.status(lt::torrent_handle::query_pieces);
    return has_pieces(st, static_cast<int>(first.piece), static_cast<int>(last.piece) + 1);
  } catch (...) {
    return false;
  }
}

piece_range_reader::piece_range_reader(lt::torrent_handle torrent, const lt::file_storage& files,
                                       int file, std::int64_t offset, std::int64_t length,
                                       file_requests& requests, piece_reader_options options)
    : m_torrent(std::move(torrent)), m_requests(requests), m_options(std::move(options)) {
  if (file < 0 || file >= files.num_files()) throw std::out_of_range("invalid file");
  const lt::file_index_t index(file);
  const std::int64_t file_size = files.file_size(index);
  if (offset < 0 || offset >= file_size) throw std::out_of_range("invalid offset");
  if (length < 1 || length > file_size - offset) throw std::out_of_range("invalid length");

  m_num_pieces = files.num_pieces();
  const lt::peer_request first = files.map_file(index, offset, 0);
  if (static_cast<int>(first.piece) >= m_num_pieces) throw std::out_of_range("invalid offset");
  const lt::peer_request last = files.map_file(index, offset + length - 1, 0);
  if (static_cast<int>(last.piece) >= m_num_pieces) throw std::out_of_range("invalid length");

  m_first_offset = first.start;
  m_last_count = first.piece == last.piece ? last.start - first.start + 1 : last.start + 1;
  m_next_request = static_cast<int>(first.piece);
  m_end_piece = static_cast<int>(last.piece) + 1;
  m_window = m_options.window > 0 ? m_options.window
                                  : std::max(2, window_bytes / std::max(1, files.piece_length()));

  const lt::torrent_status st = m_torrent.status(lt::torrent_handle::query_pieces);
  m_fetches_nothing = fetches_no_pieces(st);
  m_seeding = st.is_seeding;
  if (m_fetches_nothing && !has_pieces(st, m_next_request, m_end_piece))
    throw piece_not_available();
  // Once one piece is asked for, a removal or an abort that stops the rest ends the
  // read at that point, as it would a moment later in next(): the caller's answer
  // must not depend on which side of this constructor the removal landed.
  if (!fill_window() && m_futures.empty())
    throw std::runtime_error("failed to create piece request");
  prefetch_next();
}

piece_range_reader::~piece_range_reader() {
  if (m_prefetch == 0) return;
  try {
    m_requests.cancel(m_torrent, {m_prefetch});
  } catch (const std::exception&) {
    // The engine's fault; the request expires on its own.
  }
}

std::chrono::milliseconds piece_range_reader::request_lifetime() const {
  // Long enough for every piece of the window to be waited for in turn.
  return m_options.piece_timeout * (m_window + 1);
}

bool piece_range_reader::fill_window() {
  const auto lifetime = request_lifetime();
  while (m_next_request < m_end_piece && static_cast<int>(m_futures.size()) < m_window) {
    std::future<piece_entry> f =
        m_requests.read_piece(m_torrent, m_next_request, request_deadline_ms, lifetime);
    if (!f.valid()) return false;
    m_futures.push_back(std::move(f));
    ++m_next_request;
  }
  return true;
}

void piece_range_reader::prefetch_next() noexcept {
  if (m_fetches_nothing || m_seeding || m_next_request >= m_num_pieces ||
      m_next_request == m_prefetch_piece)
    return;
  try {
    // Through the requests: a deadline of its own would take back the read another
    // reader asked of this piece.
    m_prefetch =
        m_requests.want_piece(m_torrent, m_next_request, prefetch_deadline_ms, request_lifetime());
    m_prefetch_piece = m_next_request;
  } catch (...) {
    // The torrent is gone; the waits end by themselves.
  }
}

bool piece_range_reader::stopped_without(int piece) const noexcept {
  try {
    return fetches_no_pieces(m_torrent.status(lt::status_flags_t{})) &&
           !m_torrent.have_piece(lt::piece_index_t(piece));
  } catch (...) {
    return false;  // gone: its requests break by themselves
  }
}

piece_chunk piece_range_reader::next() {
  PELMO_ASSERT_THREAD(m_owner);
  if (m_failed || m_futures.empty()) return {};
  std::future<piece_entry>& front = m_futures.front();
  const int front_piece = m_next_request - static_cast<int>(m_futures.size());
  const auto deadline = std::chrono::steady_clock::now() + m_options.piece_timeout;
  auto next_look = std::chrono::steady_clock::now() + state_interval;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    if (front.wait_for(std::min<std::chrono::steady_clock::duration>(wait_slice, deadline - now)) ==
        std::future_status::ready)
      break;
    if (m_options.cancelled && m_options.cancelled()) break;
    if (now >= next_look) {
      next_look = now + state_interval;
      if (stopped_without(front_piece)) break;
    }
  }
  piece_entry entry;
  try {
    if (front.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      m_failed = true;
      return {};
    }
    entry = front.get();
  } catch (...) {
    // Broken promise: the torrent was removed, the requests aborted or expired.
    m_failed = true;
    return {};
  }
  m_futures.pop_front();
  if (!entry.buffer || entry.size <= 0) {
    m_failed = true;
    return {};
  }

  const bool last = m_futures.empty() && m_next_request >= m_end_piece;
  piece_chunk chunk;
  chunk.buffer = entry.buffer;
  chunk.offset = m_first_offset;
  chunk.length = last && m_last_count > 0 ? m_last_count : entry.size - m_first_offset;
  m_first_offset = 0;
  if (chunk.offset + chunk.length > entry.size || chunk.length <= 0) {
    m_failed = true;
    return {};
  }

  if (!last) {
    try {
      if (!fill_window()) m_failed = true;
    } catch (...) {
      m_failed = true;
    }
    if (!m_failed) prefetch_next();
  }
  // A failed top-up still delivers this chunk; the next call ends the sequence.
  if (m_failed) m_futures.clear();
  return chunk;
}

}  // namespace pelmo::serving
