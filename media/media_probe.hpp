#pragma once
// One file of a torrent opened as an FFmpeg input while the torrent may still be
// downloading: FFmpeg's reads and seeks go to the torrent's pieces through a
// `piece_source`, which reads each piece once and waits for missing ones.
//
// The input is untrusted: only the demuxers of `media_demuxers` are probed, nested
// opens (playlists, concat, external references) are refused, and the probe size,
// the stream count and the I/O buffer are capped.
//
// A probe belongs to the thread that made it; its reads run on that thread inside
// FFmpeg calls and block while pieces arrive. The torrent is held by handle only:
// when it is removed, reads and seeks fail with AVERROR(ENOENT).
#include <chrono>
#include <cstdint>
#include <memory>

#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>

#include "media/ffmpeg_holders.hpp"
#include "media/piece_source.hpp"
#include "serving/file_requests.hpp"
#include "session/thread_checker.hpp"

namespace pelmo::media {

using media_probe_options = piece_wait_options;

class media_probe {
 public:
  static constexpr int io_buffer_size = 256 * 1024;
  static constexpr std::int64_t max_probe_size = 8 * 1024 * 1024;
  static constexpr int max_streams = 32;

  // Opens the file. Throws std::invalid_argument "Invalid torrent handle", "Failed to
  // open input stream", "Failed to retrieve input stream information";
  // std::out_of_range "Invalid file index", piece_not_available; std::runtime_error
  // for failed allocations; the engine's system error for a torrent that is gone.
  media_probe(const lt::torrent_handle& torrent, int file_index,
              pelmo::serving::file_requests& requests, media_probe_options options = {});
  ~media_probe();
  media_probe(const media_probe&) = delete;
  media_probe& operator=(const media_probe&) = delete;

  AVFormatContext* input() const { return m_input.get(); }
  int file_index() const { return m_file; }
  // The first read error (0 when every read succeeded). FFmpeg's demuxers may
  // report a failed read as the end of the file: this tells the two apart.
  int read_error() const { return m_read_error; }

  // How long a seek waits for a missing piece while the torrent receives nothing.
  static constexpr std::chrono::milliseconds seek_patience = std::chrono::seconds(2);

  // Seeks the input to `seconds` from the start, within the file's duration;
  // FFmpeg's result. A piece the seek reads is waited for as the options say while
  // the torrent receives data; once it has received nothing for `seek_patience`,
  // the read of a piece it lacks is given up, so that a demuxer that looks for its index (at the
  // end of a Matroska file) finds the point from the data at hand instead.
  int seek_to(std::int64_t seconds);

  // FFmpeg's I/O operations (public for tests): bytes read, AVERROR_EOF at the end, or a
  // negative error; the new position, the size, or a negative error.
  int read(std::uint8_t* buffer, int size);
  std::int64_t seek(std::int64_t offset, int whence);
  std::int64_t position() const { return m_position; }

 private:
  using clock = std::chrono::steady_clock;

  int read_bytes(std::uint8_t* buffer, int size);
  // Asked while a read waits for a piece: true when a seek's read of a piece the
  // torrent lacks is to be given up.
  bool seek_gives_up();

  lt::torrent_handle m_torrent;
  std::shared_ptr<const lt::torrent_info> m_info;
  int m_file = 0;
  std::int64_t m_position = 0;
  int m_read_error = 0;
  // While seek_to() runs: what the torrent had received at the last look, since
  // when that has not grown, and whether a read was given up.
  bool m_seeking = false;
  bool m_seek_gave_up = false;
  std::int64_t m_received = -1;
  clock::time_point m_quiet_since;
  clock::time_point m_next_look;
  std::unique_ptr<piece_source> m_source;
  // The input goes before the I/O context it reads through.
  av_io_ptr m_io;
  av_input_ptr m_input;
  pelmo::session::thread_checker m_owner{true};
};

}  // namespace pelmo::media
