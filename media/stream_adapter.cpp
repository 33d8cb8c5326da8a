/*
 * Implements the passthrough and subtitle adapters plus a shared decoder set-up. The passthrough
 * adapter keeps the caller's packet, rescales its timing to the output stream's time base and
 * hands the same packet back once from next_packet. The subtitle adapter decodes each packet into
 * an AVSubtitle, and next_packet encodes that as WebVTT. It then appends the text as a cue to the
 * session entry under the streamer's mutex and never returns a packet. For subtitles, open_decoder
 * must run before setup_output.
 */
#include "media/stream_adapter.hpp"

#include <cstring>
#include <stdexcept>
#include <string>
#include <variant>

#include "media/stream_entry.hpp"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}

namespace pelmo::media {

std::string ffmpeg_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// --- passthrough -------------------------------------------------------------

const AVCodec* passthrough_adapter::output_codec(AVStream* input) {
  PELMO_ASSERT_SERIAL(m_user);
  return avcodec_find_decoder(input->codecpar->codec_id);
}

int passthrough_adapter::setup_output(AVStream* input) {
  PELMO_ASSERT_SERIAL(m_user);
  const int r = avcodec_parameters_copy(output_stream->codecpar, input->codecpar);
  // Zeroing the input container's tag lets the muxer pick its own tag for the codec.
  if (r >= 0) output_stream->codecpar->codec_tag = 0;
  return r;
}

packet_result passthrough_adapter::process_packet(AVStream* input, AVPacket* packet) {
  PELMO_ASSERT_SERIAL(m_user);
  // The packet is not copied: next_packet returns this same object once, then null, which ends the
  // caller's loop.
  m_current = packet;
  // AV_ROUND_PASS_MINMAX leaves AV_NOPTS_VALUE unchanged instead of rescaling it; for example, pts
  // 90000 in 1/90000 becomes 1000 in 1/1000.
  const auto rounding = static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX);
  packet->pts = av_rescale_q_rnd(packet->pts, input->time_base, output_stream->time_base, rounding);
  packet->dts = av_rescale_q_rnd(packet->dts, input->time_base, output_stream->time_base, rounding);
  packet->duration = av_rescale_q(packet->duration, input->time_base, output_stream->time_base);
  // The input's byte offset means nothing in the output, so it is marked unknown.
  packet->pos = -1;
  packet->stream_index = output_stream->index;
  return packet_result::accepted;
}

AVPacket* passthrough_adapter::next_packet() {
  PELMO_ASSERT_SERIAL(m_user);
  AVPacket* packet = m_current;
  m_current = nullptr;
  return packet;
}

std::unique_ptr<stream_adapter> make_passthrough_adapter() {
  return std::make_unique<passthrough_adapter>();
}

// --- subtitles -----------------------------------------------------------------

namespace {
constexpr int text_buffer_size = 16384;
}

subtitle_adapter::subtitle_adapter(streamer_lock lock, stream_entry* entry,
                                   std::shared_ptr<spdlog::logger> logger)
    : m_text(new std::uint8_t[text_buffer_size]),
      m_lock(lock),
      m_entry(entry),
      m_logger(std::move(logger)) {
  m_encoder = avcodec_find_encoder(AV_CODEC_ID_WEBVTT);
  if (m_encoder == nullptr) throw std::runtime_error("failed to find output codec");
}

subtitle_adapter::~subtitle_adapter() { clear_subtitle(); }

void subtitle_adapter::clear_subtitle() {
  // Only a successful decode leaves rects to free; the struct is then zeroed either way, so a
  // second call frees nothing.
  if (m_pending) avsubtitle_free(&m_subtitle);
  m_subtitle = AVSubtitle{};
  m_pending = false;
}

int open_stream_decoder(AVStream* input, const AVCodec*& decoder, av_codec_context_ptr& context,
                        spdlog::logger& log, const decoder_failure_texts& texts) {
  decoder = avcodec_find_decoder(input->codecpar->codec_id);
  if (decoder == nullptr) {
    log.error(texts.no_codec);
    return AVERROR_EXIT;
  }
  // Resetting frees any context opened before.
  context.reset(avcodec_alloc_context3(decoder));
  if (!context) return AVERROR(ENOMEM);
  int r = avcodec_parameters_to_context(context.get(), input->codecpar);
  if (r < 0) {
    log.error(fmt::runtime(texts.bad_parameters), ffmpeg_error_text(r));
    return r;
  }
  // Lets a decoder take timing (a cue's end) from the packets' time base.
  context->pkt_timebase = input->time_base;
  r = avcodec_open2(context.get(), decoder, nullptr);
  if (r < 0) {
    log.error(fmt::runtime(texts.open_failed), ffmpeg_error_text(r));
    return r;
  }
  return 0;
}

int subtitle_adapter::open_decoder(AVStream* input) {
  PELMO_ASSERT_SERIAL(m_user);
  // Recorded so next_packet can match cues to the entry's subtitle_stream_source index.
  m_stream_index = input->index;
  return open_stream_decoder(input, m_decoder, m_decoder_context, *m_logger,
                             {"Could not find input codec for subtitles",
                              "Could not assign codec parameters to subtitle context - {}",
                              "Could not open subtitle input codec (error '{}')"});
}

const AVCodec* subtitle_adapter::output_codec(AVStream*) {
  PELMO_ASSERT_SERIAL(m_user);
  return m_encoder;
}

int subtitle_adapter::setup_output(AVStream* input) {
  PELMO_ASSERT_SERIAL(m_user);
  // Fails unless open_decoder succeeded first.
  if (m_decoder_context == nullptr) return AVERROR(EINVAL);
  m_encoder_context.reset(avcodec_alloc_context3(m_encoder));
  if (!m_encoder_context) {
    m_logger->error("Could not allocate an encoding context for subtitles");
    return AVERROR(ENOMEM);
  }
  m_encoder_context->time_base = input->time_base;
  if (m_decoder_context->subtitle_header != nullptr &&
      m_decoder_context->subtitle_header_size > 0) {
    const int size = m_decoder_context->subtitle_header_size;
    // One extra zeroed byte keeps the copied header NUL-terminated.
    m_encoder_context->subtitle_header = static_cast<std::uint8_t*>(av_mallocz(size + 1));
    if (m_encoder_context->subtitle_header == nullptr) return AVERROR(ENOMEM);
    std::memcpy(m_encoder_context->subtitle_header, m_decoder_context->subtitle_header,
                static_cast<std::size_t>(size));
    m_encoder_context->subtitle_header_size = size;
  }
  const int r = avcodec_open2(m_encoder_context.get(), m_encoder, nullptr);
  if (r < 0) m_logger->error("Could not open output codec (error '{}')", ffmpeg_error_text(r));
  return r;
}

packet_result subtitle_adapter::process_packet(AVStream* input, AVPacket* packet) {
  PELMO_ASSERT_SERIAL(m_user);
  if (m_decoder_context == nullptr) return packet_result::decode_failed;
  // Decoding reuses m_subtitle, so the previous subtitle is freed first.
  clear_subtitle();
  int got = 0;
  // The return value is ignored; only `got` decides success.
  avcodec_decode_subtitle2(m_decoder_context.get(), &m_subtitle, &got, packet);
  if (got == 0) {
    m_logger->error("Couldn't decode subtitle in stream {}", input->index);
    return packet_result::unusable;
  }
  m_pending = true;
  return packet_result::accepted;
}

AVPacket* subtitle_adapter::next_packet() {
  PELMO_ASSERT_SERIAL(m_user);
  // Nothing is decoded yet, or set-up failed: there is nothing to queue.
  if (!m_pending || m_encoder_context == nullptr) return nullptr;
  const int n =
      avcodec_encode_subtitle(m_encoder_context.get(), m_text.get(), text_buffer_size, &m_subtitle);
  if (n > 0) {
    bool queued = false;
    {
      std::lock_guard<std::mutex> hold(m_lock.mutex);
      const auto* stream_source = std::get_if<subtitle_stream_source>(&m_entry->source);
      // An index of -1, set by open_first_subtitle_stream, marks a separate file's adapter, which
      // matches only a torrent-file source.
      const bool from_this_stream =
          m_stream_index < 0 ? std::holds_alternative<subtitle_torrent_file_source>(m_entry->source)
                             : stream_source != nullptr && stream_source->index == m_stream_index;
      if (from_this_stream && m_entry->start_time != stream_entry::no_start_time) {
        // pts is in microseconds and end_display_time in milliseconds: pts 12,500,000, start_time
        // 2,000,000 and 3000 ms give a cue from 10.5 to 13.5 seconds.
        double start = static_cast<double>(m_subtitle.pts - m_entry->start_time) / 1000000.0;
        const double end = start + m_subtitle.end_display_time / 1000.0;
        // A cue ending before the stream's start is skipped; one that straddles it is clipped to
        // start at 0.
        if (end >= 0) {
          if (start < 0) start = 0;
          // At 256 queued cues the oldest is dropped, so the queue never grows beyond that.
          if (m_entry->cues.size() >= max_queued_cues) m_entry->cues.pop_front();
          m_entry->cues.push_back({std::string(reinterpret_cast<const char*>(m_text.get()),
                                               static_cast<std::size_t>(n)),
                                   start, end});
          queued = true;
        }
      }
    }
    // Waiters are woken after the mutex is released, and only when a cue was added.
    if (queued) m_lock.changed.notify_all();
  }
  clear_subtitle();
  // Cues go to the entry, so the muxer never gets a packet from this adapter.
  return nullptr;
}

std::pair<AVStream*, int> subtitle_adapter::open_first_subtitle_stream(AVFormatContext* input) {
  PELMO_ASSERT_SERIAL(m_user);
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    AVStream* stream = input->streams[i];
    if (stream->codecpar->codec_type != AVMEDIA_TYPE_SUBTITLE) continue;
    const int r = open_decoder(stream);
    // Set after open_decoder, which stores the stream's real index, so cues match the torrent-file
    // source instead.
    m_stream_index = -1;
    return {stream, r};
  }
  // -1 stands for "no subtitle stream" and is not an FFmpeg error code.
  return {nullptr, -1};
}

std::unique_ptr<subtitle_adapter> make_subtitle_adapter(streamer_lock lock, stream_entry* entry,
                                                        std::shared_ptr<spdlog::logger> logger) {
  return std::make_unique<subtitle_adapter>(lock, entry, std::move(logger));
}

}  // namespace pelmo::media
