#pragma once
// Reads one byte range of one file of a torrent as a sequence of piece chunks,
// fetching the pieces through `file_requests`. Only a sliding window of pieces
// is requested (and held in memory) at a time, so a large finished file is not
// loaded whole. Every wait for a piece has a time limit and ends early when the
// torrent is removed, `file_requests` is aborted or the caller's cancel test
// says so.
//
// A torrent stopped while a read waits ends the wait too: it would never send the
// piece, and the caller's answer must not hold its place until the time-out.
//
// Made, used and destroyed by one caller on one thread (an HTTP worker); not copied.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <stdexcept>

#include <boost/shared_array.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_status.hpp>

#include "serving/file_requests.hpp"
#include "session/thread_checker.hpp"

namespace pelmo::serving {

// A read of a paused torrent that lacks a piece of the range: it would wait
// for a download that does not run. Callers tell it from a bad range by type.
class piece_not_available : public std::out_of_range {
 public:
  piece_not_available() : std::out_of_range("piece not available") {}
};

struct piece_chunk {
  boost::shared_array<char> buffer;  // the whole piece; empty ends the sequence
  int offset = 0;                    // where the range's bytes start in buffer
  int length = 0;                    // range bytes from there
};

struct piece_reader_options {
  // Pieces requested ahead of the reader; 0 picks about 8 MiB worth (at least 2).
  int window = 0;
  // How long one piece may take to arrive before the read ends.
  std::chrono::milliseconds piece_timeout{std::chrono::seconds(120)};
  // Polled while waiting; true ends the read (the client went away, say).
  std::function<bool()> cancelled;
};

// True when the torrent fetches no missing piece, now or later by itself: stopped
// (paused and not waiting in the queue) or only uploading (waiting in the add
// dialog, say). A read of a piece it lacks would wait for nothing.
bool fetches_no_pieces(const lt::torrent_status& st);

// True when the torrent has every piece under `length` bytes of `file` from
// `offset`, so reading them waits for no download. False for a range outside the
// file or a torrent that is gone.
bool range_is_downloaded(const lt::torrent_handle& torrent, const lt::file_storage& files, int file,
                         std::int64_t offset, std::int64_t length) noexcept;

class piece_range_reader {
 public:
  // Throws std::out_of_range "invalid file", "invalid offset", "invalid length"
  // (the range must lie inside the file), piece_not_available (a torrent that
  // fetches no pieces lacks one of the range), std::runtime_error "failed to create
  // piece request" (not one piece could be asked for); the engine's system errors
  // pass through (the torrent is gone).
  piece_range_reader(lt::torrent_handle torrent, const lt::file_storage& files, int file,
                     std::int64_t offset, std::int64_t length, file_requests& requests,
                     piece_reader_options options = {});
  ~piece_range_reader();
  piece_range_reader(const piece_range_reader&) = delete;
  piece_range_reader& operator=(const piece_range_reader&) = delete;

  // The next chunk, waiting for its piece; the empty chunk once the range is done
  // or when the read ended (removal, abort, failed read, time-out, cancel, the
  // torrent stopped without the piece). Never throws.
  piece_chunk next();

 private:
  // Requests pieces until the window is full or the range's pieces are all asked for.
  bool fill_window();
  // Asks the engine to fetch the piece after the window soon, without reading it.
  void prefetch_next() noexcept;
  // True when the torrent fetches no pieces now and lacks `piece`.
  bool stopped_without(int piece) const noexcept;
  // How long a request of this reader may wait for its piece.
  std::chrono::milliseconds request_lifetime() const;

  lt::torrent_handle m_torrent;
  file_requests& m_requests;
  piece_reader_options m_options;
  std::deque<std::future<piece_entry>> m_futures;
  int m_first_offset = 0;
  int m_last_count = 0;
  int m_next_request = 0;  // the first piece not yet requested
  int m_end_piece = 0;     // one past the range's last piece
  int m_num_pieces = 0;
  int m_window = 2;
  // The last prefetch; the ones before it were read since, which ended them.
  file_requests::request_id m_prefetch = 0;
  int m_prefetch_piece = -1;
  bool m_fetches_nothing = false;  // fetches_no_pieces() when the read began
  bool m_seeding = false;          // had every piece when the read began
  bool m_failed = false;
  pelmo::session::thread_checker m_owner{true};
};

}  // namespace pelmo::serving
