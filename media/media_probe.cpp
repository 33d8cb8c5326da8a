#include "media/media_probe.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <libtorrent/torrent_info.hpp>

#include "webui/piece_range_reader.hpp"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
}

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

struct dictionary {
  AVDictionary* d = nullptr;
  ~dictionary() { av_dict_free(&d); }
};

std::shared_ptr<const lt::torrent_info> metadata_of(const lt::torrent_handle& torrent) {
  return torrent.torrent_file();
}

}  // namespace

const char* media_demuxer_whitelist() {
  return "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,mpegts,mpeg,avi,mp3,ac3,eac3,dts,h264,hevc,h263,"
         "m4v,ogg,flac,aac,wav,aiff,srt,webvtt,ass,subviewer,microdvd,mpsub,sami,jacosub";
}

media_probe::media_probe(const lt::torrent_handle& torrent, int file_index, file_requests& requests,
                         media_probe_options options)
    : m_requests(requests), m_torrent(torrent), m_file(file_index), m_options(std::move(options)) {
  const auto info = metadata_of(m_torrent);
  if (!info) throw std::invalid_argument("Invalid torrent handle");
  if (file_index < 0 || file_index >= info->num_files())
    throw std::out_of_range("Invalid file index");

  auto* buffer = static_cast<std::uint8_t*>(av_malloc(io_buffer_size));
  if (buffer == nullptr) throw std::runtime_error("Failed to allocate avio buffer");
  m_io = avio_alloc_context(buffer, io_buffer_size, 0, this, read_callback, nullptr, seek_callback);
  if (m_io == nullptr) {
    av_free(buffer);
    throw std::runtime_error("Failed to allocate avio context");
  }
  m_input = avformat_alloc_context();
  if (m_input == nullptr) {
    close();
    throw std::runtime_error("Failed to allocate avformat context");
  }
  m_input->pb = m_io;
  m_input->flags |= AVFMT_FLAG_CUSTOM_IO;
  m_input->io_open = refuse_nested_open;
  m_input->probesize = max_probe_size;
  m_input->max_streams = max_streams;

  dictionary opts;
  av_dict_set(&opts.d, "format_whitelist", media_demuxer_whitelist(), 0);
  int r = avformat_open_input(&m_input, nullptr, nullptr, &opts.d);
  if (r < 0) {
    // avformat_open_input frees the context on failure.
    m_input = nullptr;
    close();
    if (r == piece_not_available_error) throw std::out_of_range("piece not available");
    throw std::invalid_argument("Failed to open input stream");
  }
  r = avformat_find_stream_info(m_input, nullptr);
  if (r < 0) {
    close();
    if (r == piece_not_available_error) throw std::out_of_range("piece not available");
    throw std::invalid_argument("Failed to retrieve input stream information");
  }
}

media_probe::~media_probe() { close(); }

void media_probe::close() noexcept {
  if (m_input != nullptr) avformat_close_input(&m_input);
  if (m_io != nullptr) {
    av_freep(&m_io->buffer);
    avio_context_free(&m_io);
  }
}

int media_probe::read(std::uint8_t* buffer, int size) {
  try {
    const auto info = metadata_of(m_torrent);
    if (!info) return AVERROR(ENOENT);
    const lt::file_storage& files = info->files();
    const std::int64_t file_size = files.file_size(lt::file_index_t(m_file));
    // FFmpeg 5 takes 0 for "try again", never for the end.
    if (m_position >= file_size) return AVERROR_EOF;
    if (size <= 0) return 0;
    const std::int64_t length = std::min<std::int64_t>(size, file_size - m_position);
    piece_reader_options reader_options;
    reader_options.piece_timeout = m_options.piece_timeout;
    reader_options.cancelled = m_options.cancelled;
    piece_range_reader reader(m_torrent, files, m_file, m_position, length, m_requests,
                              reader_options);
    int copied = 0;
    for (;;) {
      const piece_chunk chunk = reader.next();
      if (!chunk.buffer || chunk.length <= 0) break;
      const int n = std::min(chunk.length, static_cast<int>(length) - copied);
      std::memcpy(buffer + copied, chunk.buffer.get() + chunk.offset, static_cast<std::size_t>(n));
      copied += n;
      m_position += n;
      if (copied >= length) break;
    }
    // A read that ended early (removed torrent, stop, time-out, failed disk read)
    // is an error, never a silent end of file.
    if (copied == 0) return metadata_of(m_torrent) ? AVERROR(EIO) : AVERROR(ENOENT);
    return copied;
  } catch (const std::out_of_range&) {
    return piece_not_available_error;
  } catch (const std::system_error&) {
    return AVERROR(ENOENT);
  } catch (...) {
    return -1;
  }
}

std::int64_t media_probe::seek(std::int64_t offset, int whence) {
  std::int64_t size = 0;
  try {
    const auto info = metadata_of(m_torrent);
    if (!info) return AVERROR(ENOENT);
    size = info->files().file_size(lt::file_index_t(m_file));
  } catch (...) {
    return AVERROR(ENOENT);
  }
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
