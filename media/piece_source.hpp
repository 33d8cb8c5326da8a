#pragma once
// The bytes of one file of a torrent for a media probe, read piece by piece from
// the engine through `file_requests`. Each piece is read once per source: the
// last pieces read are kept, and the next piece or two are asked for ahead of
// the reader (with deadlines, so they download first); a few more pieces get a
// download deadline without being read. So a linear pass over a file costs the
// engine about one read of each piece, whatever the piece size.
//
// How long a missing piece is waited for is the caller's choice: a stream waits
// while the torrent is active (bounded by its cancel test, the torrent's removal
// or its fetching no pieces), other requests for at most `piece_timeout`. What the source asked
// for and no longer needs (after a seek, and all of it when the source goes) is
// cancelled, so that a player that moved on leaves no deadlines in the engine.
//
// Made, used and destroyed by one thread (an HTTP worker); not copied.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <vector>

#include <boost/shared_array.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>

#include "serving/file_requests.hpp"
#include "session/thread_checker.hpp"

namespace pelmo::media {

// Read error for a piece a torrent that fetches no pieces (stopped, say) does not have.
constexpr int piece_not_available_error = -416;

struct piece_wait_options {
  // How long one piece may take to arrive; unused when `while_active`.
  std::chrono::milliseconds piece_timeout{std::chrono::seconds(60)};
  // Wait for a missing piece as long as the torrent is there and fetches pieces.
  bool while_active = false;
  // Polled while waiting; true ends the read (the client left, streaming stopped).
  std::function<bool()> cancelled;
};

class piece_source {
 public:
  // Pieces kept after they were read, besides the file's last piece.
  static constexpr int kept_pieces = 2;
  // Bytes read ahead of the reader (at least one piece, at most two for large pieces).
  static constexpr int read_ahead_bytes = 1024 * 1024;
  // Bytes beyond those that only get a download deadline.
  static constexpr int download_ahead_bytes = 8 * 1024 * 1024;

  piece_source(lt::torrent_handle torrent, std::shared_ptr<const lt::torrent_info> info, int file,
               pelmo::serving::file_requests& requests, piece_wait_options wait);
  ~piece_source();
  piece_source(const piece_source&) = delete;
  piece_source& operator=(const piece_source&) = delete;

  std::int64_t file_size() const { return m_file_size; }

  // Copies bytes of the file from `offset` (below the size) into `out`, at most
  // `size` and no further than the end of the piece that holds `offset`. Returns
  // the bytes copied, or AVERROR(ENOENT) (the torrent is gone),
  // `piece_not_available_error` (a stopped torrent lacks the piece), AVERROR_EXIT
  // (cancelled) or AVERROR(EIO) (a failed disk read, an aborted request, a time-out).
  // Throws only what the engine throws for other faults.
  int read(std::int64_t offset, std::uint8_t* out, int size);

 private:
  struct held_piece {
    int index = 0;
    boost::shared_array<char> data;
    int size = 0;
  };
  struct pending_piece {
    int index = 0;
    std::future<pelmo::serving::piece_entry> future;
    pelmo::serving::file_requests::request_id id = 0;
  };

  // The piece's data, waiting as the options say; 0 or a read error.
  int fetch(int index, held_piece& out);
  int wait(pending_piece& pending, pelmo::serving::piece_entry& out);
  std::chrono::milliseconds request_lifetime() const;
  // A request for the piece; the error when none can be made.
  int request(int index, pending_piece& out);
  void read_ahead(int index);
  // Cancels the download deadlines of pieces before `index`, or of all pieces.
  void cancel_wanted(int before);
  // The read error the torrent's state explains (gone, stopped without the piece); 0
  // while it is active.
  int torrent_error(int index) const;

  lt::torrent_handle m_torrent;
  std::shared_ptr<const lt::torrent_info> m_info;
  pelmo::serving::file_requests& m_requests;
  piece_wait_options m_wait;
  int m_file = 0;
  std::int64_t m_file_size = 0;
  int m_last_piece = 0;  // the file's last piece
  int m_ahead = 1;
  int m_download_ahead = 0;
  int m_deadlines_upto = -1;  // pieces up to here got a download deadline
  std::deque<held_piece> m_held;
  std::deque<pending_piece> m_pending;
  struct wanted_piece {
    int index = 0;
    pelmo::serving::file_requests::request_id id = 0;
  };
  // Pieces given only a download deadline, in the order asked.
  std::deque<wanted_piece> m_wanted;
  pelmo::session::thread_checker m_owner{true};
};

}  // namespace pelmo::media
