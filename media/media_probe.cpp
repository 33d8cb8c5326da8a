#include "media/media_probe.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <libtorrent/torrent_info.hpp>

#include <libtorrent/error_code.hpp>
#include <libtorrent/torrent_status.hpp>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
}

#include "media/media_tables.hpp"
#include "serving/piece_range_reader.hpp"

namespace pelmo::media {

namespace {

int read_callback(void* opaque, std::uint8_t* buffer, int size) {
  return static_cast<media_probe*>(opaque)->read(buffer, size);
}

std::int64_t seek_callback(void* opaque, std::int64_t offset, int whence) {
  return static_cast<media_probe*>(opaque)->seek(offset, whence);
}

// Nested inputs (playlists, concat lists, references to other files) are refused.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

std::shared_ptr<const lt::torrent_info> metadata_of(const lt::torrent_handle& torrent) {
  return torrent.torrent_file();
}

}  // namespace

media_probe::media_probe(const lt::torrent_handle& torrent, int file_index,
                         pelmo::serving::file_requests& requests, media_probe_options options)
    : m_torrent(torrent), m_info(metadata_of(m_torrent)), m_file(file_index) {
  const auto& info = m_info;
  if (!info) throw std::invalid_argument("Invalid torrent handle");
  if (file_index < 0 || file_index >= info->num_files())
    throw std::out_of_range("Invalid file index");
  options.cancelled = [this, cancelled = std::move(options.cancelled)] {
    return (cancelled && cancelled()) || seek_gives_up();
  };
  m_source =
      std::make_unique<piece_source>(m_torrent, info, file_index, requests, std::move(options));

  av_buffer_ptr buffer(static_cast<std::uint8_t*>(av_malloc(io_buffer_size)));
  if (!buffer) throw std::runtime_error("Failed to allocate avio buffer");
  m_io.reset(avio_alloc_context(buffer.get(), io_buffer_size, 0, this, read_callback, nullptr,
                                seek_callback));
  if (!m_io) throw std::runtime_error("Failed to allocate avio context");
  buffer.release();  // the I/O context owns it now
  AVFormatContext* input = avformat_alloc_context();
  if (input == nullptr) throw std::runtime_error("Failed to allocate avformat context");
  input->pb = m_io.get();
  input->flags |= AVFMT_FLAG_CUSTOM_IO;
  input->io_open = refuse_nested_open;
  input->probesize = max_probe_size;
  input->max_streams = max_streams;

  av_dictionary opts;
  opts.set("format_whitelist", media_demuxer_whitelist());
  // On failure avformat_open_input frees the context itself.
  int r = avformat_open_input(&input, nullptr, nullptr, opts.address());
  if (r < 0) {
    if (r == piece_not_available_error) throw pelmo::serving::piece_not_available();
    throw std::invalid_argument("Failed to open input stream");
  }
  m_input.reset(input);
  r = avformat_find_stream_info(input, nullptr);
  if (r < 0) {
    if (r == piece_not_available_error) throw pelmo::serving::piece_not_available();
    throw std::invalid_argument("Failed to retrieve input stream information");
  }
}

media_probe::~media_probe() = default;

int media_probe::read(std::uint8_t* buffer, int size) {
  PELMO_ASSERT_THREAD(m_owner);
  int r = 0;
  try {
    r = read_bytes(buffer, size);
  } catch (const std::out_of_range&) {
    r = piece_not_available_error;
  } catch (const lt::system_error&) {
    // The engine's own error type: the torrent is gone.
    r = AVERROR(ENOENT);
  } catch (const std::system_error&) {
    r = AVERROR(ENOENT);
  } catch (...) {
    r = -1;
  }
  // A read a seek gave up is no fault of the data: the demuxer seeks without it.
  const bool given_up = m_seeking && m_seek_gave_up && r == AVERROR_EXIT;
  if (r < 0 && r != AVERROR_EOF && !given_up && m_read_error == 0) m_read_error = r;
  return r;
}

int media_probe::seek_to(std::int64_t seconds) {
  PELMO_ASSERT_THREAD(m_owner);
  AVFormatContext* input = m_input.get();
  const std::int64_t limit = input->duration > 0 ? input->duration : INT64_MAX;
  const int error_before = input->pb->error;
  m_seeking = true;
  m_seek_gave_up = false;
  m_received = -1;
  m_quiet_since = m_next_look = clock::now();
  const int r = avformat_seek_file(input, -1, 0, seconds * 1000000, limit, 0);
  m_seeking = false;
  if (m_seek_gave_up) {
    // The given-up read marked the input as failed and ended: the next read goes on
    // from wherever the demuxer stands now.
    input->pb->error = error_before;
    input->pb->eof_reached = 0;
  }
  return r;
}

bool media_probe::seek_gives_up() {
  if (!m_seeking) return false;
  const auto now = clock::now();
  if (now < m_next_look) return false;
  // Each look calls the engine's thread: a few times a second.
  m_next_look = now + std::chrono::milliseconds(250);
  try {
    const std::int64_t received = m_torrent.status(lt::status_flags_t{}).total_payload_download;
    if (received != m_received) {
      m_received = received;
      m_quiet_since = now;
      return false;
    }
    if (now - m_quiet_since < seek_patience) return false;
    // A piece on disk is only slow to read: it comes.
    const lt::peer_request at = m_info->files().map_file(lt::file_index_t(m_file), m_position, 0);
    if (m_torrent.have_piece(at.piece)) return false;
  } catch (const lt::system_error&) {
    return false;  // the torrent is gone: the read itself notices
  }
  m_seek_gave_up = true;
  return true;
}

int media_probe::read_bytes(std::uint8_t* buffer, int size) {
  if (!m_torrent.is_valid()) return AVERROR(ENOENT);
  // FFmpeg 5 takes 0 for "try again", never for the end.
  if (m_position >= m_source->file_size()) return AVERROR_EOF;
  if (size <= 0) return 0;
  const int length =
      static_cast<int>(std::min<std::int64_t>(size, m_source->file_size() - m_position));
  int copied = 0;
  while (copied < length) {
    const int n = m_source->read(m_position, buffer + copied, length - copied);
    // A read that ended early (removed torrent, stop, time-out, failed disk read)
    // is an error, never a silent end of file; what came before it is delivered.
    if (n < 0) return copied > 0 ? copied : n;
    copied += n;
    m_position += n;
  }
  return copied;
}

std::int64_t media_probe::seek(std::int64_t offset, int whence) {
  PELMO_ASSERT_THREAD(m_owner);
  if (!m_torrent.is_valid()) return AVERROR(ENOENT);
  const std::int64_t size = m_source->file_size();
  if (whence & AVSEEK_SIZE) return size;
  std::int64_t base = 0;
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET:
      base = 0;
      break;
    case SEEK_CUR:
      base = m_position;
      break;
    case SEEK_END:
      base = size;
      break;
    default:
      return -1;
  }
  if ((offset > 0 && base > INT64_MAX - offset) || (offset < 0 && base < INT64_MIN - offset))
    return -1;
  const std::int64_t target = base + offset;
  if (target < 0 || target > size) return -1;
  m_position = target;
  return target;
}

}  // namespace pelmo::media
