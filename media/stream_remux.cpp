// The "/stream" path of `media_streamer`: reads the file through a `media_probe`,
// rebuilds it in a container the player can play while it arrives (fragmented MP4
// unless the player asks for another) and sends it chunked through an
// `http_stream_writer`. Runs on the request's worker for the stream's whole life,
// in stages: plan (open the input, choose the container and what each stream
// becomes), open adapters, write the head, pump packets, finish. A stream whose
// data cannot all be sent ends without the chunked terminator, so that the
// player sees an error and never a clean end.
#include <algorithm>
#include <map>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include <civetweb.h>
#include <libtorrent/torrent_info.hpp>

#include "media/audio_transcode_adapter.hpp"
#include "media/ffmpeg_holders.hpp"
#include "media/http_stream_writer.hpp"
#include "media/media_answers.hpp"
#include "media/media_streamer.hpp"
#include "media/media_tables.hpp"
#include "serving/connection_socket.hpp"
#include "serving/http_answer.hpp"
#include "serving/http_server.hpp"
#include "serving/piece_range_reader.hpp"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}

namespace pelmo::media {

namespace {

constexpr int output_buffer_size = 1024 * 1024;

// How long a paused player must have taken no bytes before a new stream may take
// its slot: as long as a write waits before its reader counts as paused.
constexpr auto quiet_before_takeover =
    std::chrono::milliseconds(pelmo::serving::http_server::request_timeout_ms);
// How long a new stream watches the quiet players before it ends one. A player
// that reads again is seen only once its TCP reopens the window it closed, after
// it has freed a good part of its receive buffer (at least a segment and a
// sixteenth of the buffer): at a film's pace, a second or more of bytes it reads
// but nobody sees taken.
constexpr auto takeover_watch = quiet_before_takeover;
constexpr auto takeover_watch_slice = std::chrono::milliseconds(100);

enum class stream_plan { discard, passthrough, transcode, subtitle };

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

struct media_streamer::stream_state {
  stream_state(mg_connection* c, const request_target& t) : conn(c), target(t) {}

  mg_connection* conn;
  const request_target& target;
  std::shared_ptr<stream_entry> entry;
  std::unique_ptr<media_probe> probe;
  std::string muxer;
  std::string content_type;
  std::vector<stream_plan> plans;
  std::vector<AVCodecID> output_codecs;
  av_output_ptr output;
  // Declared after what they point into (the output, the probe, the entry), so
  // they go first.
  std::map<int, std::unique_ptr<stream_adapter>> adapters;
  std::unique_ptr<http_stream_writer> writer;

  bool ended(const media_streamer& streamer) const {
    return streamer.m_stop.stopped() || (entry && entry->superseded);
  }
};

std::shared_ptr<stream_entry> media_streamer::register_entry(int session, int subs, int socket) {
  auto entry = std::make_shared<stream_entry>();
  entry->source = subtitle_stream_source{subs};
  entry->socket = socket;
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    if (m_stop.stopped()) {
      m_logger->debug("Canceling stream - stopping");
      return nullptr;
    }
    const auto it = m_entries.find(session);
    if (it == m_entries.end()) break;
    if (it->second->ended) {
      // The session's last stream was sent whole: its player asks for the next one.
      m_entries.erase(it);
      break;
    }
    // The player moved on (a seek, another file): the older stream of the session
    // ends now. Its worker still holds its connection, so the socket is valid.
    if (!it->second->superseded.exchange(true))
      pelmo::serving::shut_down_socket(it->second->socket);
    m_changed.notify_all();
    m_changed.wait(lock);
  }
  m_entries.emplace(session, entry);
  return entry;
}

bool media_streamer::take_slot_of_longest_paused(int socket) {
  using clock = pelmo::serving::reader_wait::clock;
  // The players quiet for long enough now; the reader of each one looked at its
  // socket just now, so bytes it takes from here on show in its next look.
  std::vector<std::shared_ptr<stream_entry>> quiet;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto now = clock::now();
    for (const auto& item : m_entries) {
      const std::shared_ptr<stream_entry>& entry = item.second;
      if (entry->superseded || entry->ended) continue;
      const auto since = entry->reader.idle_since();
      if (since && now - *since >= quiet_before_takeover) quiet.push_back(entry);
    }
  }
  if (quiet.empty()) return false;
  const auto watched = clock::now();
  for (auto until = watched + takeover_watch; clock::now() < until;) {
    if (stream_ended(socket)) return false;
    std::this_thread::sleep_for(takeover_watch_slice);
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::shared_ptr<stream_entry> longest;
    clock::time_point longest_since{};
    for (const std::shared_ptr<stream_entry>& entry : quiet) {
      // Ended meanwhile, or taken by another new stream.
      if (entry->superseded) continue;
      // A player that took bytes while watched plays again, though its write may
      // still wait for room behind what it has not read yet.
      const auto since = entry->reader.idle_since();
      if (!since || *since >= watched) continue;
      if (!longest || *since < longest_since) {
        longest = entry;
        longest_since = *since;
      }
    }
    if (!longest) return false;
    m_logger->info("Too many streams - ending the one whose player waited longest");
    // Under the mutex: the stream's slot guard reads this only after its entry is
    // erased.
    longest->slot_given = true;
    longest->superseded = true;
    pelmo::serving::shut_down_socket(longest->socket);
  }
  // A stream held by "/pause_stream" wakes to end.
  m_changed.notify_all();
  return true;
}

void media_streamer::end_entry(int session, const std::shared_ptr<stream_entry>& entry,
                               bool complete) {
  std::vector<std::shared_ptr<stream_entry>> dropped;  // freed without the mutex
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_entries.find(session);
    if (it != m_entries.end() && it->second == entry) {
      if (complete && !entry->superseded) {
        entry->ended = true;
        entry->ended_order = ++m_ended_streams;
      } else {
        dropped.push_back(it->second);
        m_entries.erase(it);
      }
    }
    // The oldest kept sessions beyond the limit go.
    for (;;) {
      auto oldest = m_entries.end();
      int kept = 0;
      for (auto e = m_entries.begin(); e != m_entries.end(); ++e) {
        if (!e->second->ended) continue;
        ++kept;
        if (oldest == m_entries.end() || e->second->ended_order < oldest->second->ended_order)
          oldest = e;
      }
      if (kept <= kept_ended_sessions) break;
      dropped.push_back(oldest->second);
      m_entries.erase(oldest);
    }
  }
  m_changed.notify_all();
}

void media_streamer::stream(mg_connection* conn, const request_target& target) {
  const media_request_params& params = target.params;
  if (m_stop.stopped()) {
    m_logger->debug("Canceling stream request - stopping");
    send_bare_answer(conn, "503 Service Unavailable");
    return;
  }
  // Each stream holds a worker for its whole life.
  struct stream_slot {
    std::atomic<int>& count;
    std::shared_ptr<stream_entry> entry;  // once registered
    ~stream_slot() {
      // A slot given to a newer stream is that one's to give back.
      if (!entry || !entry->slot_given) --count;
    }
  } slot{m_streams, nullptr};
  if (m_streams.fetch_add(1) >= m_max_streams.load()) {
    if (!take_slot_of_longest_paused(target.socket)) {
      m_logger->warn("Too many streams - refusing a new one");
      send_busy(conn, busy_retry_after_seconds);
      return;
    }
    // The slot taken over stands in for the one just counted.
    --m_streams;
  }
  // stop() shuts the connection down while it streams.
  if (!m_stop.add(target.socket)) {
    m_logger->debug("Canceling stream request - stopping");
    send_bare_answer(conn, "503 Service Unavailable");
    return;
  }
  struct stop_registration {
    streaming_stop& stop;
    int socket;
    ~stop_registration() { stop.remove(socket); }
  } registration{m_stop, target.socket};

  stream_state s{conn, target};
  // A HEAD request gets the head of the answer and takes no session.
  const bool head_only = pelmo::serving::is_head_request(mg_get_request_info(conn));
  if (!head_only) {
    s.entry = register_entry(params.session, params.subs, target.socket);
    if (!s.entry) return send_bare_answer(conn, "503 Service Unavailable");
    slot.entry = s.entry;
  }
  struct entry_guard {
    media_streamer* self;
    int session;
    const std::shared_ptr<stream_entry>& entry;
    bool complete = false;
    ~entry_guard() {
      if (entry) self->end_entry(session, entry, complete);
    }
  } guard{this, params.session, s.entry};

  if (!plan_stream(s)) return;
  if (head_only) {
    pelmo::serving::http_answer("200 OK")
        .cors()
        .header("Server", media_server_name)
        .header("Content-Type", s.content_type)
        .header("Transfer-Encoding", "chunked")
        .send_head(conn, std::nullopt);
    return;
  }
  if (!open_adapters(s) || !write_stream_head(s)) return;
  guard.complete = finish_stream(s, pump_packets(s));
}

bool media_streamer::plan_stream(stream_state& s) {
  const media_request_params& params = s.target.params;
  // The start of a media file is waited for; its pieces come first.
  if (refused_as_no_media(s.conn, s.target)) return false;
  try {
    s.probe = std::make_unique<media_probe>(s.target.torrent, params.file, *m_requests,
                                            probe_options(s.target.socket, s.entry));
  } catch (const pelmo::serving::piece_not_available&) {
    // A stopped torrent, or one waiting in the add dialog, would never send them.
    m_logger->info("Trying to stream file {} but the torrent fetches no pieces", "[redacted]");
    send_not_available(s.conn);
    return false;
  } catch (const std::exception& e) {
    m_logger->error("Exception processing http request: {}", e.what());
    send_bare_answer(s.conn, "500 Internal Server Error");
    return false;
  }
  AVFormatContext* input = s.probe->input();

  // The muxer the player asked for, else MP3 for MP3 files and MP4 for the rest.
  if (auto asked = muxer_for_accept(params.accept)) {
    s.muxer = *asked;
    s.content_type = mime_for_input(s.muxer, s.target.file_name)
                         .value_or(mime_for_muxer(s.muxer).value_or("application/octet-stream"));
  } else if (std::string_view(input->iformat->name).substr(0, 3) == "mp3") {
    s.muxer = "mp3";
    s.content_type = "audio/mp3";
  } else {
    s.muxer = "mp4";
    s.content_type = "video/mp4";
  }
  m_logger->debug("Handling stream {} output {} for file {} torrent {}", s.muxer, s.content_type,
                  "[redacted]", "[redacted]");

  // Which streams are kept and how.
  s.plans.assign(input->nb_streams, stream_plan::discard);
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    AVStream* stream = input->streams[i];
    const AVCodecParameters* p = stream->codecpar;
    if (p->codec_type == AVMEDIA_TYPE_AUDIO && params.audio >= 0 &&
        params.audio != static_cast<int>(i)) {
      m_logger->debug("Discarding all of audio stream {} differs from audio track {}", i,
                      params.audio);
      stream->discard = AVDISCARD_ALL;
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
          s.muxer.compare(0, 3, "mp3") == 0));
    if (passthrough && (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0) {
      s.plans[i] = stream_plan::passthrough;
      s.output_codecs.push_back(p->codec_id);
    } else if (p->codec_type == AVMEDIA_TYPE_AUDIO) {
      if (p->sample_rate == 0) {
        m_logger->error("Audio track {} with unknown sample rate, codec id {}", i,
                        static_cast<int>(p->codec_id));
        continue;
      }
      s.plans[i] = stream_plan::transcode;
      s.output_codecs.push_back(AV_CODEC_ID_AAC);
    } else if (p->codec_type == AVMEDIA_TYPE_SUBTITLE) {
      s.plans[i] = stream_plan::subtitle;
    } else {
      m_logger->debug("Discarding codec type {} for input stream {}",
                      static_cast<int>(p->codec_type), i);
      stream->discard = AVDISCARD_ALL;
    }
  }
  // A container that cannot hold what is kept (AAC in an MP3 or WebM stream, say)
  // gives way to fragmented MP4.
  if (!s.output_codecs.empty() && !muxer_holds(s.muxer.c_str(), s.output_codecs)) {
    m_logger->debug("Muxer {} cannot hold the kept streams - using mp4", s.muxer);
    s.muxer = "mp4";
    s.content_type = "video/mp4";
  }
  return true;
}

bool media_streamer::open_adapters(stream_state& s) {
  AVFormatContext* output = nullptr;
  int r = avformat_alloc_output_context2(&output, nullptr, s.muxer.c_str(), nullptr);
  s.output.reset(output);
  if (r < 0 || output == nullptr) {
    m_logger->error("Could not create output context for {}: {} {}", s.muxer, r,
                    ffmpeg_error_text(r));
    send_bare_answer(
        s.conn, r == AVERROR(EINVAL) ? "415 Unsupported Media Type" : "500 Internal Server Error");
    return false;
  }
  output->avoid_negative_ts = AVFMT_AVOID_NEG_TS_MAKE_ZERO;

  AVFormatContext* input = s.probe->input();
  bool first_subtitle = true;
  for (unsigned u = 0; u < input->nb_streams; ++u) {
    const int i = static_cast<int>(u);
    AVStream* in = input->streams[u];
    const AVCodecParameters* p = in->codecpar;
    std::unique_ptr<stream_adapter> adapter;
    switch (s.plans[u]) {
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
          auto* source = std::get_if<subtitle_stream_source>(&s.entry->source);
          if (source != nullptr && source->index < 0 && first_subtitle) source->index = i;
        }
        first_subtitle = false;
        auto subtitles = make_subtitle_adapter({m_mutex, m_changed}, s.entry.get(), m_logger);
        r = subtitles->open_decoder(in);
        if (r < 0) {
          m_logger->error("Failed to open input codec for subtitle stream {}:  {} {}", i, r,
                          ffmpeg_error_text(r));
          continue;
        }
        r = subtitles->setup_output(in);
        if (r < 0) {
          m_logger->error(
              "Failed to copy context from stream {} to output stream codec context:  {}", i,
              ffmpeg_error_text(r));
          continue;
        }
        s.adapters[i] = std::move(subtitles);
        continue;
      }
    }
    r = adapter->open_decoder(in);
    if (r < 0) {
      m_logger->error("Failed to open input codec in input stream {}:  {} {}", i, r,
                      ffmpeg_error_text(r));
      continue;
    }
    AVStream* out = avformat_new_stream(output, adapter->output_codec(in));
    if (out == nullptr) {
      m_logger->error("Failed allocating output stream for input stream {}", i);
      send_bare_answer(s.conn, "500 Internal Server Error");
      return false;
    }
    out->time_base = in->time_base;
    adapter->output_stream = out;
    r = adapter->setup_output(in);
    if (r < 0) {
      m_logger->error(
          "Failed to copy context from input stream {} to output stream codec context:  {}", i,
          ffmpeg_error_text(r));
      send_bare_answer(s.conn, "500 Internal Server Error");
      return false;
    }
    s.adapters[i] = std::move(adapter);
  }
  if (s.adapters.empty() || output->nb_streams == 0) {
    // Subtitles alone give the player nothing to play.
    m_logger->error("No streams - rejecting media file {}", "[redacted]");
    send_bare_answer(s.conn, "415 Unsupported Media Type");
    return false;
  }
  return true;
}

bool media_streamer::write_stream_head(stream_state& s) {
  const media_request_params& params = s.target.params;
  if (params.ts != 0) {
    const int r = s.probe->seek_to(params.ts);
    if (r < 0)
      m_logger->error("failed to seek to {} in file {}: {} {}", params.ts, "[redacted]", r,
                      ffmpeg_error_text(r));
  }

  // A paused player keeps its stream; each try of a write to a client whose socket
  // is unknown ends with the server's write time-out, so a stop still ends it.
  pelmo::serving::write_patience patience;
  patience.readers = &m_paused;
  patience.socket = s.target.socket;
  patience.cancelled = [this, entry = s.entry] { return m_stop.stopped() || entry->superseded; };
  patience.wait = &s.entry->reader;
  s.writer = std::make_unique<http_stream_writer>(s.conn, s.content_type, m_logger, m_stop,
                                                  std::move(patience));
  av_buffer_ptr buffer(static_cast<std::uint8_t*>(av_malloc(output_buffer_size)));
  AVIOContext* io = !buffer
                        ? nullptr
                        : avio_alloc_context(buffer.get(), output_buffer_size, 1, s.writer.get(),
                                             nullptr, http_stream_writer::write_callback, nullptr);
  if (io == nullptr) {
    m_logger->error("Failed to allocate AVIO context for file {}:  {} {}", "[redacted]",
                    AVERROR(ENOMEM), ffmpeg_error_text(AVERROR(ENOMEM)));
    s.writer->write_error_header(500);
    return false;
  }
  buffer.release();  // owned by the I/O context, freed with the output
  s.output->pb = io;
  s.output->flags |= AVFMT_FLAG_CUSTOM_IO;
  av_dictionary options;
  // AC-3 needs its first frame before the index can describe it.
  const bool needs_first_frame =
      std::any_of(s.adapters.begin(), s.adapters.end(), [](const auto& a) {
        const AVStream* out = a.second->output_stream;
        return out != nullptr && (out->codecpar->codec_id == AV_CODEC_ID_AC3 ||
                                  out->codecpar->codec_id == AV_CODEC_ID_EAC3);
      });
  options.set("movflags", needs_first_frame ? "frag_keyframe+empty_moov+delay_moov"
                                            : "frag_keyframe+empty_moov");
  options.set("frag_size", "524288");

  if (s.ended(*this)) {
    m_logger->debug("Canceling stream request - stopping");
    return false;
  }
  s.writer->set_stage(output_stage::header);
  ++m_socket_busy;
  const int r = avformat_write_header(s.output.get(), options.address());
  --m_socket_busy;
  if (r < 0) {
    m_logger->error("Error occurred when opening output file: {} written, {} {}",
                    write_progress_name(s.writer->progress()), r, ffmpeg_error_text(r));
    if (s.writer->progress() == write_progress::nothing) s.writer->write_error_header(415);
    return false;
  }
  if (m_played) m_played(params.info_hash, params.file);
  return true;
}

media_streamer::stream_end media_streamer::pump_packets(stream_state& s) {
  AVFormatContext* input = s.probe->input();
  AVFormatContext* output = s.output.get();
  http_stream_writer& writer = *s.writer;
  av_packet_ptr packet = make_packet();
  if (!packet) return stream_end::cut;
  bool first_packet = true;
  const bool strict = (output->oformat->flags & AVFMT_TS_NONSTRICT) == 0;
  const bool no_timestamps = (output->oformat->flags & AVFMT_NOTIMESTAMPS) != 0;
  const auto ended = [&] { return s.ended(*this); };
  for (;;) {
    const int read = av_read_frame(input, packet.get());
    if (read < 0) {
      // A demuxer may report a failed read as the end: the probe knows better.
      if (read == AVERROR_EOF && s.probe->read_error() == 0 && !ended()) return stream_end::clean;
      m_logger->debug("Reading {} ended early: {} {}", "[redacted]", read, ffmpeg_error_text(read));
      return stream_end::cut;
    }
    const auto found = s.adapters.find(packet->stream_index);
    if (found == s.adapters.end()) {
      m_logger->debug("No stream {} in {}", packet->stream_index, "[redacted]");
      av_packet_unref(packet.get());
      continue;
    }
    stream_adapter& adapter = *found->second;
    AVStream* in = input->streams[packet->stream_index];
    if (first_packet) {
      first_packet = false;
      const std::int64_t start =
          packet->pts == AV_NOPTS_VALUE
              ? 0
              : av_rescale_q(packet->pts, in->time_base, AVRational{1, 1000000});
      std::lock_guard<std::mutex> lock(m_mutex);
      s.entry->start_time = start;
    }
    const packet_result r = adapter.process_packet(in, packet.get());
    if (r != packet_result::accepted) {
      av_packet_unref(packet.get());
      // A subtitle that does not decode costs its cue, not the stream.
      if (adapter.output_stream == nullptr) continue;
      if (writer.progress() == write_progress::nothing) {
        writer.write_error_header(r == packet_result::unusable ? 415 : 500);
        return stream_end::cut;
      }
      // Data the player's codecs cannot take ends the stream where it stands.
      return stream_end::clean;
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

      while (s.entry->pause.exchange(false)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, m_pause_step, ended);
      }
      int w = -1;
      if (!ended()) {
        writer.set_stage(output_stage::frame);
        ++m_socket_busy;
        w = av_interleaved_write_frame(output, q);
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
        return stream_end::cut;
      }
    }
    av_packet_unref(packet.get());
  }
}

bool media_streamer::finish_stream(stream_state& s, stream_end end) {
  http_stream_writer& writer = *s.writer;
  bool trailer_written = false;
  if (end == stream_end::clean && writer.progress() == write_progress::nothing) {
    // A short rest (after a seek, say) may all still sit in the muxer: it goes out
    // with the trailer, as media data.
    writer.set_stage(output_stage::frame);
    av_write_trailer(s.output.get());
    trailer_written = true;
  }
  if (writer.progress() == write_progress::nothing) {
    if (s.ended(*this) || pelmo::serving::peer_gone(s.target.socket)) return false;
    m_logger->error("Failed to write HTTP failure status before - output stage {}",
                    output_stage_name(writer.stage()));
    writer.write_error_header(500);
    return false;
  }
  if (writer.status_written() != 200) return false;
  if (end == stream_end::clean && !trailer_written) {
    writer.set_stage(output_stage::trailer);
    av_write_trailer(s.output.get());
  }
  if (end == stream_end::clean && !writer.failed() &&
      pelmo::serving::end_chunks(s.conn, &writer.patience())) {
    m_logger->info("Done muxing {}", "[redacted]");
    return true;
  }
  // Without its terminator the body reads as cut short; the connection closes
  // after this request.
  m_logger->info("Stream of {} ended before its data", "[redacted]");
  pelmo::serving::shut_down_socket(s.target.socket);
  return false;
}

}  // namespace pelmo::media
