// The "/stream" path of `media_streamer`: reads the file through a `media_probe`,
// rebuilds it in a container the player can play while it arrives (fragmented MP4
// unless the player asks for another) and sends it chunked through an
// `http_stream_writer`. Runs on the request's worker for the stream's whole life.
#include <algorithm>
#include <map>
#include <optional>
#include <thread>
#include <variant>

#include <civetweb.h>
#include <libtorrent/torrent_info.hpp>

#include "media/audio_transcode_adapter.hpp"
#include "media/http_stream_writer.hpp"
#include "media/media_answers.hpp"
#include "media/media_streamer.hpp"
#include "media/media_tables.hpp"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}

namespace {

constexpr int output_buffer_size = 1024 * 1024;

enum class stream_plan { discard, passthrough, transcode, subtitle };

struct output_context {
  AVFormatContext* ctx = nullptr;
  ~output_context() {
    if (ctx == nullptr) return;
    AVIOContext* io = ctx->pb;
    avformat_free_context(ctx);
    if (io != nullptr) {
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
  }
};

struct packet_holder {
  AVPacket* p = av_packet_alloc();
  ~packet_holder() { av_packet_free(&p); }
};

struct dictionary {
  AVDictionary* d = nullptr;
  ~dictionary() { av_dict_free(&d); }
};

// True when the muxer can hold every codec in `codecs`.
bool muxer_holds(const char* muxer, const std::vector<AVCodecID>& codecs) {
  const AVOutputFormat* format = av_guess_format(muxer, nullptr, nullptr);
  if (format == nullptr) return false;
  return std::all_of(codecs.begin(), codecs.end(), [&](AVCodecID id) {
    const int r = avformat_query_codec(format, id, FF_COMPLIANCE_NORMAL);
    // Muxers without a codec list answer only for their own codecs.
    return r == 1 || (r < 0 && (id == format->audio_codec || id == format->video_codec));
  });
}

}  // namespace

namespace libtorrent {

std::shared_ptr<stream_entry> media_streamer::register_entry(int session, int subs) {
  auto entry = std::make_shared<stream_entry>();
  entry->source = subtitle_stream_source{subs};
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    if (m_stopped || streaming_stopped()) {
      m_logger->debug("Canceling stream - stopping");
      return nullptr;
    }
    const auto it = m_entries.find(session);
    if (it == m_entries.end()) break;
    // The player moved on (a seek, another file): the older stream of the session ends.
    it->second->superseded = true;
    m_changed.notify_all();
    m_changed.wait(lock);
  }
  m_entries.emplace(session, entry);
  return entry;
}

void media_streamer::erase_entry(int session, const std::shared_ptr<stream_entry>& entry) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_entries.find(session);
    if (it != m_entries.end() && it->second == entry) m_entries.erase(it);
  }
  m_changed.notify_all();
}

void media_streamer::stream(mg_connection* conn, const request_target& target) {
  const media_request_params& params = target.params;
  if (m_stopped || streaming_stopped()) {
    m_logger->debug("Canceling stream request - stopping");
    send_bare_answer(conn, "503 Service Unavailable");
    return;
  }
  // Each stream holds a worker for its whole life.
  struct stream_slot {
    std::atomic<int>& count;
    ~stream_slot() { --count; }
  } slot{m_streams};
  if (m_streams.fetch_add(1) >= m_max_streams.load()) {
    m_logger->warn("Too many streams - refusing a new one");
    send_bare_answer(conn, "503 Service Unavailable");
    return;
  }

  std::unique_ptr<media_probe> probe;
  try {
    probe = std::make_unique<media_probe>(target.torrent, params.file, *m_requests,
                                          probe_options(true));
  } catch (const std::exception& e) {
    m_logger->error("Exception processing http request: {}", e.what());
    send_bare_answer(conn, "500 Internal Server Error");
    return;
  }
  AVFormatContext* input = probe->input();

  // The muxer the player asked for, else MP3 for MP3 files and MP4 for the rest.
  std::string muxer, content_type;
  if (auto asked = muxer_for_accept(params.accept)) {
    muxer = *asked;
    content_type = mime_for_input(muxer, target.file_name)
                       .value_or(mime_for_muxer(muxer).value_or("application/octet-stream"));
  } else if (std::string_view(input->iformat->name).substr(0, 3) == "mp3") {
    muxer = "mp3";
    content_type = "audio/mp3";
  } else {
    muxer = "mp4";
    content_type = "video/mp4";
  }
  m_logger->debug("Handling stream {} output {} for file {} torrent {}", muxer, content_type,
                  "[redacted]", "[redacted]");

  // Which streams are kept and how.
  std::vector<stream_plan> plans(input->nb_streams, stream_plan::discard);
  std::vector<AVCodecID> output_codecs;
  bool first_subtitle = true;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    AVStream* s = input->streams[i];
    const AVCodecParameters* p = s->codecpar;
    if (p->codec_type == AVMEDIA_TYPE_AUDIO && params.audio >= 0 &&
        params.audio != static_cast<int>(i)) {
      m_logger->debug("Discarding all of audio stream {} differs from audio track {}", i,
                      params.audio);
      s->discard = AVDISCARD_ALL;
      continue;
    }
    const std::string codec = rfc6381_codec_string(*p);
    // AAC in ADTS frames (from a transport stream) carries no decoder config for
    // the index written up front: it is re-encoded.
    const bool adts = p->codec_id == AV_CODEC_ID_AAC && p->extradata_size < 2;
    const bool passthrough =
        !adts && (p->codec_type == AVMEDIA_TYPE_AUDIO || p->codec_type == AVMEDIA_TYPE_VIDEO) &&
        ((!codec.empty() && params.accept.find(codec) != std::string::npos) ||
         p->codec_id == AV_CODEC_ID_AAC ||
         (params.accept.empty() && p->codec_id == AV_CODEC_ID_H264) ||
         (params.accept.empty() && p->codec_id == AV_CODEC_ID_MP3 &&
          muxer.compare(0, 3, "mp3") == 0));
    if (passthrough && (s->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0) {
      plans[i] = stream_plan::passthrough;
      output_codecs.push_back(p->codec_id);
    } else if (p->codec_type == AVMEDIA_TYPE_AUDIO) {
      if (p->sample_rate == 0) {
        m_logger->error("Audio track {} with unknown sample rate, codec id {}", i,
                        static_cast<int>(p->codec_id));
        continue;
      }
      plans[i] = stream_plan::transcode;
      output_codecs.push_back(AV_CODEC_ID_AAC);
    } else if (p->codec_type == AVMEDIA_TYPE_SUBTITLE) {
      plans[i] = stream_plan::subtitle;
    } else {
      m_logger->debug("Discarding codec type {} for input stream {}",
                      static_cast<int>(p->codec_type), i);
      s->discard = AVDISCARD_ALL;
    }
  }
  // A container that cannot hold what is kept (AAC in an MP3 or WebM stream, say)
  // gives way to fragmented MP4.
  if (!output_codecs.empty() && !muxer_holds(muxer.c_str(), output_codecs)) {
    m_logger->debug("Muxer {} cannot hold the kept streams - using mp4", muxer);
    muxer = "mp4";
    content_type = "video/mp4";
  }

  output_context output;
  int r = avformat_alloc_output_context2(&output.ctx, nullptr, muxer.c_str(), nullptr);
  if (r < 0 || output.ctx == nullptr) {
    m_logger->error("Could not create output context for {}: {} {}", muxer, r,
                    ffmpeg_error_text(r));
    send_bare_answer(
        conn, r == AVERROR(EINVAL) ? "415 Unsupported Media Type" : "500 Internal Server Error");
    return;
  }
  output.ctx->avoid_negative_ts = AVFMT_AVOID_NEG_TS_MAKE_ZERO;

  std::shared_ptr<stream_entry> entry = register_entry(params.session, params.subs);
  if (!entry) return send_bare_answer(conn, "503 Service Unavailable");
  struct entry_guard {
    media_streamer* self;
    int session;
    std::shared_ptr<stream_entry>& entry;
    ~entry_guard() { self->erase_entry(session, entry); }
  } guard{this, params.session, entry};

  // Declared after the entry guard's subject and before the output, so they go
  // before the output and the probe they point into.
  std::map<int, std::unique_ptr<stream_adapter>> adapters;
  for (unsigned u = 0; u < input->nb_streams; ++u) {
    const int i = static_cast<int>(u);
    AVStream* s = input->streams[u];
    const AVCodecParameters* p = s->codecpar;
    std::unique_ptr<stream_adapter> adapter;
    switch (plans[u]) {
      case stream_plan::discard:
        continue;
      case stream_plan::passthrough:
        m_logger->debug("Using passthrough adapter for codec ID {} in stream {}",
                        static_cast<int>(p->codec_id), i);
        adapter = make_passthrough_adapter();
        break;
      case stream_plan::transcode:
        m_logger->debug("Using audio transcode adapter for input stream {} codec ID {}", i,
                        static_cast<int>(p->codec_id));
        try {
          adapter = make_audio_transcode_adapter(m_logger);
        } catch (const std::exception& e) {
          m_logger->error("Exception creating audio transcoder for stream {}: {}", i, e.what());
          continue;
        }
        break;
      case stream_plan::subtitle: {
        m_logger->debug("Using subtitle adapter for stream {}", i);
        {
          std::lock_guard<std::mutex> lock(m_mutex);
          auto* source = std::get_if<subtitle_stream_source>(&entry->source);
          if (source != nullptr && source->index < 0 && first_subtitle) source->index = i;
        }
        first_subtitle = false;
        auto subtitles = make_subtitle_adapter({m_mutex, m_changed}, entry.get(), m_logger);
        r = subtitles->open_decoder(s);
        if (r < 0) {
          m_logger->error("Failed to open input codec for subtitle stream {}:  {} {}", i, r,
                          ffmpeg_error_text(r));
          continue;
        }
        r = subtitles->setup_output(s);
        if (r < 0) {
          m_logger->error(
              "Failed to copy context from stream {} to output stream codec context:  {}", i,
              ffmpeg_error_text(r));
          continue;
        }
        adapters[i] = std::move(subtitles);
        continue;
      }
    }
    r = adapter->open_decoder(s);
    if (r < 0) {
      m_logger->error("Failed to open input codec in input stream {}:  {} {}", i, r,
                      ffmpeg_error_text(r));
      continue;
    }
    AVStream* out = avformat_new_stream(output.ctx, adapter->output_codec(s));
    if (out == nullptr) {
      m_logger->error("Failed allocating output stream for input stream {}", i);
      return send_bare_answer(conn, "500 Internal Server Error");
    }
    out->time_base = s->time_base;
    adapter->output_stream = out;
    r = adapter->setup_output(s);
    if (r < 0) {
      m_logger->error(
          "Failed to copy context from input stream {} to output stream codec context:  {}", i,
          ffmpeg_error_text(r));
      return send_bare_answer(conn, "500 Internal Server Error");
    }
    adapters[i] = std::move(adapter);
  }
  if (adapters.empty() || output.ctx->nb_streams == 0) {
    // Subtitles alone give the player nothing to play.
    m_logger->error("No streams - rejecting media file {}", "[redacted]");
    return send_bare_answer(conn, "415 Unsupported Media Type");
  }

  if (params.ts != 0) {
    const std::int64_t limit = input->duration > 0 ? input->duration : INT64_MAX;
    r = avformat_seek_file(input, -1, 0, params.ts * 1000000, limit, 0);
    if (r < 0)
      m_logger->error("failed to seek to {} in file {}: {} {}", params.ts, "[redacted]", r,
                      ffmpeg_error_text(r));
  }

  http_stream_writer writer(conn, content_type, m_logger);
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(output_buffer_size));
  AVIOContext* io = buffer == nullptr
                        ? nullptr
                        : avio_alloc_context(buffer, output_buffer_size, 1, &writer, nullptr,
                                             http_stream_writer::write_callback, nullptr);
  if (io == nullptr) {
    av_free(buffer);
    m_logger->error("Failed to allocate AVIO context for file {}:  {} {}", "[redacted]",
                    AVERROR(ENOMEM), ffmpeg_error_text(AVERROR(ENOMEM)));
    writer.write_error_header(500);
    return;
  }
  output.ctx->pb = io;
  output.ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
  dictionary options;
  // AC-3 needs its first frame before the index can describe it.
  const bool needs_first_frame = std::any_of(adapters.begin(), adapters.end(), [](const auto& a) {
    const AVStream* out = a.second->output_stream;
    return out != nullptr && (out->codecpar->codec_id == AV_CODEC_ID_AC3 ||
                              out->codecpar->codec_id == AV_CODEC_ID_EAC3);
  });
  av_dict_set(
      &options.d, "movflags",
      needs_first_frame ? "frag_keyframe+empty_moov+delay_moov" : "frag_keyframe+empty_moov", 0);
  av_dict_set(&options.d, "frag_size", "524288", 0);

  if (m_stopped || streaming_stopped()) {
    m_logger->debug("Canceling stream request - stopping");
    return;
  }
  writer.set_stage(output_stage::header);
  ++m_socket_busy;
  r = avformat_write_header(output.ctx, &options.d);
  --m_socket_busy;
  if (r < 0) {
    m_logger->error("Error occurred when opening output file: {} written, {} {}",
                    write_progress_name(writer.progress()), r, ffmpeg_error_text(r));
    if (writer.progress() == write_progress::nothing) writer.write_error_header(415);
    return;
  }
  if (m_played) m_played(params.info_hash, params.file);

  packet_holder packet;
  bool first_packet = true;
  const bool strict = (output.ctx->oformat->flags & AVFMT_TS_NONSTRICT) == 0;
  const bool no_timestamps = (output.ctx->oformat->flags & AVFMT_NOTIMESTAMPS) != 0;
  auto ended = [&] { return m_stopped || streaming_stopped() || entry->superseded; };
  bool done = packet.p == nullptr;
  bool failed = done;
  while (!done) {
    if (av_read_frame(input, packet.p) < 0) break;
    const auto found = adapters.find(packet.p->stream_index);
    if (found == adapters.end()) {
      m_logger->debug("No stream {} in {}", packet.p->stream_index, "[redacted]");
      av_packet_unref(packet.p);
      continue;
    }
    stream_adapter& adapter = *found->second;
    AVStream* in = input->streams[packet.p->stream_index];
    if (first_packet) {
      first_packet = false;
      const std::int64_t start =
          packet.p->pts == AV_NOPTS_VALUE
              ? 0
              : av_rescale_q(packet.p->pts, in->time_base, AVRational{1, 1000000});
      std::lock_guard<std::mutex> lock(m_mutex);
      entry->start_time = start;
    }
    r = adapter.process_packet(in, packet.p);
    if (r != 0) {
      av_packet_unref(packet.p);
      // A subtitle that does not decode costs its cue, not the stream.
      if (adapter.output_stream == nullptr) continue;
      if (writer.progress() == write_progress::nothing)
        writer.write_error_header(r == 1 ? 415 : 500);
      failed = true;
      break;
    }
    while (AVPacket* q = adapter.next_packet()) {
      AVStream* out = adapter.output_stream;
      if (!no_timestamps) {
        if (q->dts != AV_NOPTS_VALUE && q->pts != AV_NOPTS_VALUE && q->dts > q->pts) {
          m_logger->error("Invalid dts: {} pts: {} in output stream {}", q->dts, q->pts, in->index);
          const std::int64_t last = adapter.last_muxed_dts + 1;
          const std::int64_t mid = q->pts + q->dts + last - std::min({q->pts, q->dts, last}) -
                                   std::max({q->pts, q->dts, last});
          q->pts = q->dts = mid;
        }
        const auto type = in->codecpar->codec_type;
        if ((type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_VIDEO) &&
            q->dts != AV_NOPTS_VALUE && out->codecpar->codec_id != AV_CODEC_ID_VP9 &&
            adapter.last_muxed_dts != AV_NOPTS_VALUE) {
          const std::int64_t limit = adapter.last_muxed_dts + (strict ? 1 : 0);
          if (q->dts < limit) {
            const auto level = (limit - q->dts > 2 || type == AVMEDIA_TYPE_VIDEO)
                                   ? spdlog::level::err
                                   : spdlog::level::info;
            m_logger->log(level,
                          "Non-monotonic dts in output stream {}; previous: {}, current: {}; "
                          "changing to {}",
                          in->index, adapter.last_muxed_dts, q->dts, limit);
            if (q->pts != AV_NOPTS_VALUE && q->pts >= q->dts) q->pts = std::max(q->pts, limit);
            q->dts = limit;
          }
        }
      }
      adapter.last_muxed_dts = q->dts;

      while (entry->pause.exchange(false)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, m_pause_step, ended);
      }
      int w = -1;
      if (!ended()) {
        writer.set_stage(output_stage::frame);
        ++m_socket_busy;
        w = av_interleaved_write_frame(output.ctx, q);
        --m_socket_busy;
      } else {
        av_packet_unref(q);
      }
      if (w < 0) {
        if (w == AVERROR(ENOENT))
          m_logger->warn("Error muxing packet for {}: {} {}", "[redacted]", w,
                         ffmpeg_error_text(w));
        else
          m_logger->error("Error muxing packet for {}: {} {}", "[redacted]", w,
                          ffmpeg_error_text(w));
        // What the adapter still holds is dropped with it.
        while (AVPacket* rest = adapter.next_packet()) av_packet_unref(rest);
        done = failed = true;
        break;
      }
    }
    av_packet_unref(packet.p);
  }

  bool trailer_written = false;
  if (!failed && writer.progress() == write_progress::nothing) {
    // A short rest (after a seek, say) may all still sit in the muxer: it goes out
    // with the trailer, as media data.
    writer.set_stage(output_stage::frame);
    av_write_trailer(output.ctx);
    trailer_written = true;
  }
  if (writer.progress() == write_progress::nothing) {
    m_logger->error("Failed to write HTTP failure status before - output stage {}",
                    output_stage_name(writer.stage()));
    writer.write_error_header(500);
  } else if (writer.status_written() == 200) {
    if (!trailer_written) {
      writer.set_stage(output_stage::trailer);
      av_write_trailer(output.ctx);
    }
    m_logger->info("Done muxing {}", "[redacted]");
    if (!streaming_stopped()) mg_printf(conn, "\r\n0\r\n\r\n");
  }
}

}  // namespace libtorrent
