/*
 * Serves the media HTTP paths on the calling worker thread. handle_http matches the URI prefix.
 * serve() checks permissions, parses and range-checks the query, finds the torrent and file, loads
 * FFmpeg when needed, then hands a request_target to one handler. /ts_offset and /metadata open a
 * media_probe that lives only for the request. /subtitle and /pause_stream work on a stream_entry,
 * found by session number in m_entries under m_mutex, and m_changed wakes the threads waiting on
 * it. stop() sets the shared streaming_stop, which the waits and cancellation checks consult.
 */
#include "media/media_streamer.hpp"

#include <algorithm>
#include <climits>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <variant>

#include <civetweb.h>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>
#include <nlohmann/json.hpp>

#include "engine/torrent_id.hpp"
#include "media/ffmpeg_holders.hpp"
#include "media/ffmpeg_library.hpp"
#include "media/http_stream_writer.hpp"
#include "media/media_answers.hpp"
#include "media/media_tables.hpp"
#include "serving/connection_socket.hpp"
#include "serving/http_answer.hpp"
#include "serving/http_server.hpp"
#include "serving/piece_range_reader.hpp"
#include "session/ascii.hpp"
#include "session/web_text.hpp"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

namespace pelmo::media {

namespace {

// A decimal argument within [low, high]; absent or empty gives `fallback`.
bool read_number(const std::string& text, std::int64_t low, std::int64_t high,
                 std::int64_t fallback, std::int64_t& out) {
  // A leading minus is stripped and applied after parsing, so "-3" is parsed as 3 and becomes -3
  // before the range check; text that fails to parse or falls outside [low, high] returns false.
  if (text.empty()) {
    out = fallback;
    return true;
  }
  std::string_view digits(text);
  bool negative = false;
  if (digits.front() == '-') {
    negative = true;
    digits.remove_prefix(1);
  }
  const auto value = pelmo::session::parse_decimal(digits);
  if (!value) return false;
  const std::int64_t v = negative ? -*value : *value;
  if (v < low || v > high) return false;
  out = v;
  return true;
}

// What FFmpeg reads of a file to tell its format before it gives up on data it
// does not know.
constexpr std::int64_t probe_start_bytes = 1024 * 1024;

// Matched as case-insensitive prefixes in this order, so "/streamx" also reaches the /stream
// handler.
const char* const media_paths[] = {"/stream", "/subtitle", "/metadata", "/ts_offset",
                                   "/pause_stream"};

}  // namespace

// out is reset first, so a failed parse leaves no fields from an earlier request. "sid" is read
// only when "ih" is empty. Defaults are -1 for file, subs and audio and 0 for ts and session, and
// ts is capped at max_seek_seconds. One bad number rejects the whole query.
bool parse_media_request_params(const char* query, media_request_params& out) {
  out = media_request_params{};
  out.info_hash = pelmo::session::query_arg(query, "ih");
  if (out.info_hash.empty()) out.info_hash = pelmo::session::query_arg(query, "sid");
  out.accept = pelmo::session::query_arg(query, "accept");
  std::int64_t file = 0, ts = 0, subs = 0, audio = 0, session = 0;
  if (!read_number(pelmo::session::query_arg(query, "file"), -1, INT_MAX, -1, file) ||
      !read_number(pelmo::session::query_arg(query, "ts"), 0, media_streamer::max_seek_seconds, 0,
                   ts) ||
      !read_number(pelmo::session::query_arg(query, "subs"), -1, INT_MAX, -1, subs) ||
      !read_number(pelmo::session::query_arg(query, "audio"), -1, INT_MAX, -1, audio) ||
      !read_number(pelmo::session::query_arg(query, "session"), INT_MIN, INT_MAX, 0, session))
    return false;
  // These casts cannot narrow: each value was range-checked against int limits; ts stays 64-bit.
  out.file = static_cast<int>(file);
  out.ts = ts;
  out.subs = static_cast<int>(subs);
  out.audio = static_cast<int>(audio);
  out.session = static_cast<int>(session);
  return true;
}

media_streamer::media_streamer(lt::session& ses, pelmo::serving::file_requests* requests,
                               std::shared_ptr<spdlog::logger> logger, played_file_callback played,
                               pelmo::serving::auth_interface& users)
    : m_ses(ses),
      m_requests(requests),
      m_logger(std::move(logger)),
      m_played(std::move(played)),
      m_auth(users) {}

// With an entry, the wait is cancelled when the entry is superseded, the streamer stops or the
// client leaves, and while_active is set. Without one, only the client leaving cancels it.
media_probe_options media_streamer::probe_options(int socket,
                                                  std::shared_ptr<stream_entry> entry) const {
  media_probe_options options;
  options.piece_timeout = m_piece_timeout;
  options.while_active = entry != nullptr;
  options.cancelled = [this, socket, entry = std::move(entry)] {
    return entry ? entry->superseded || stream_ended(socket) : pelmo::serving::peer_gone(socket);
  };
  return options;
}

bool media_streamer::stream_ended(int socket) const {
  return m_stop.stopped() || pelmo::serving::peer_gone(socket);
}

bool media_streamer::refused_as_no_media(mg_connection* conn, const request_target& target) {
  if (media_file_name(target.file_name)) return false;
  m_logger->error("No streams - rejecting media file {}", "[redacted]");
  send_bare_answer(conn, "415 Unsupported Media Type");
  return true;
}

// Reached only for names media_file_name rejects, and always throws. The error is
// piece_not_available (416) when the torrent fetches no pieces and the first min(file size, 1 MiB)
// bytes are not on disk, otherwise invalid_argument. Example: a 300 KiB file checks its bytes 0 to
// 300 KiB.
void media_streamer::throw_if_no_media(const request_target& target) const {
  if (media_file_name(target.file_name)) return;
  const lt::file_storage& files = target.info->files();
  const int file = target.params.file;
  const std::int64_t start =
      std::min<std::int64_t>(files.file_size(lt::file_index_t(file)), probe_start_bytes);
  bool fetches_nothing = false;
  try {
    fetches_nothing = pelmo::serving::fetches_no_pieces(target.torrent.status());
  } catch (const lt::system_error&) {
    // Gone: not media either way.
  }
  if (fetches_nothing &&
      !pelmo::serving::range_is_downloaded(target.torrent, files, file, 0, start))
    throw pelmo::serving::piece_not_available();
  throw std::invalid_argument("not a media file");
}

// Returns false only for a null URI or one outside the media paths. A handler's exception is
// logged, and the request still counts as handled, whether or not an answer went out.
bool media_streamer::handle_http(mg_connection* conn, const mg_request_info* request) {
  const char* uri = request->local_uri;
  if (uri == nullptr) return false;
  for (const char* path : media_paths) {
    if (pelmo::session::starts_with_nocase(uri, path)) {
      try {
        return serve(conn, request, path);
      } catch (const std::exception& e) {
        m_logger->error("Exception processing http request: {}", e.what());
        return true;
      }
    }
  }
  return false;
}

bool media_streamer::serve(mg_connection* conn, const mg_request_info* request,
                           const std::string& path) {
  // A preflight carries no credentials, so it is answered before the permission check.
  if (pelmo::serving::is_options_request(request)) {
    pelmo::serving::send_preflight_response(conn, {"POST", "GET"});
    return true;
  }
  const pelmo::serving::permissions_interface* perms = parse_http_auth(conn, m_auth);
  if (perms == nullptr || !perms->allow_get_data()) {
    pelmo::serving::send_forbidden(conn);
    return true;
  }
  request_target target;
  if (request->query_string == nullptr) {
    m_logger->error("Missing infohash");
    send_short_answer(conn, "400 Bad Request");
    return true;
  }
  if (!parse_media_request_params(request->query_string, target.params)) {
    m_logger->error("Invalid media request arguments");
    send_short_answer(conn, "400 Bad Request");
    return true;
  }
  const media_request_params& params = target.params;
  // A hex SHA-1 info hash is 40 characters long; any other length is refused before parsing.
  if (params.info_hash.size() != 40) {
    m_logger->error("Missing infohash");
    send_short_answer(conn, "400 Bad Request");
    return true;
  }
  lt::sha1_hash id;
  // A hash that fails to parse is cleared, and a cleared id gives an empty handle, so it ends in
  // 404 rather than 400.
  if (!pelmo::engine::parse_info_hash_hex(params.info_hash, id)) id.clear();
  try {
    target.torrent = id.is_all_zeros() ? lt::torrent_handle() : m_ses.find_torrent(id);
    // Any throw from the lookup or the metadata read counts as no metadata, giving 404.
    target.info = target.torrent.torrent_file();
  } catch (const std::exception&) {
    target.info.reset();
  }
  if (!target.info) {
    m_logger->error("Missing torrent info");
    send_short_answer(conn, "404 Not Found");
    return true;
  }
  const int num_files = target.info->num_files();
  // Only /pause_stream and /subtitle accept file -1, since they can work from the session number
  // alone.
  const bool negative_allowed = path == "/pause_stream" || path == "/subtitle";
  if (params.file >= num_files || (params.file < 0 && !negative_allowed)) {
    m_logger->error("Requested file {} out of range of total {}", params.file, num_files);
    send_short_answer(conn, "400 Bad Request");
    return true;
  }
  if (params.file >= 0)
    target.file_name = std::string(target.info->files().file_name(lt::file_index_t(params.file)));
  // /pause_stream needs neither the file requests, FFmpeg nor the socket, so it skips all three
  // steps.
  if (m_requests == nullptr && path != "/pause_stream") {
    send_bare_answer(conn, "500 Internal Server Error");
    return true;
  }
  if (path != "/pause_stream") {
    std::string why;
    if (!load_ffmpeg_libraries(&why)) {
      m_logger->error("Can't load FFmpeg: {}", why);
      send_bare_answer(conn, "500 Internal Server Error");
      return true;
    }
    // m_socket_lookup, when set, replaces connection_socket.
    target.socket =
        m_socket_lookup ? m_socket_lookup(conn) : pelmo::serving::connection_socket(conn);
  }

  // The matched path is one of media_paths, so the last branch is /stream.
  if (path == "/pause_stream") {
    pause_stream(conn, params);
  } else if (path == "/subtitle") {
    subtitle(conn, target);
  } else if (path == "/ts_offset") {
    ts_offset(conn, target);
  } else if (path == "/metadata") {
    metadata(conn, target);
  } else {
    stream(conn, target);
  }
  return true;
}

// Only sets the entry's pause flag under the mutex and answers at once. A missing entry, an ended
// one or a stopped streamer gives 404.
void media_streamer::pause_stream(mg_connection* conn, const media_request_params& params) {
  m_logger->debug("Handling pause_stream for file {} torrent {}", "[redacted]", "[redacted]");
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_entries.find(params.session);
    // A stopped streamer's streams are ending: none is to be held.
    if (it != m_entries.end() && !it->second->ended && !m_stop.stopped()) {
      it->second->pause = true;
      found = true;
    }
  }
  if (!found) {
    m_logger->error("Subtitle cues not found for pause_stream in {}", "[redacted]");
    send_short_answer(conn, "404 Not Found");
    return;
  }
  send_bare_answer(conn, "200 OK");
}

// --- /subtitle -------------------------------------------------------------------

namespace {

// How often a waiting "/subtitle" looks whether its client is still there.
constexpr auto subtitle_wait_slice = std::chrono::milliseconds(200);

// The fixed body of an answer to a request that failed inside; what failed goes
// to the log only.
constexpr std::string_view failure_text = "media request failed";

}  // namespace

// Carries what the /subtitle steps share. The lock is taken at construction, and the steps release
// and retake it around piece reads and sends. subtitle_not_found checks owns_lock because it is
// reached in both states. target is a reference, so the state must not outlive the request.
struct media_streamer::subtitle_state {
  subtitle_state(mg_connection* c, const request_target& t, std::mutex& m)
      : conn(c), target(t), lock(m) {}

  mg_connection* conn;
  const request_target& target;
  std::unique_lock<std::mutex> lock;  // the streamer's
  std::shared_ptr<stream_entry> entry;
};

// A successful request takes one cue off the queue. The mutex is held from construction until that
// cue is removed, and the answer is sent after unlocking, so a slow client never holds the mutex.
void media_streamer::subtitle(mg_connection* conn, const request_target& target) {
  m_logger->debug("Handling subtitle for file {} torrent {}", "[redacted]", "[redacted]");
  try {
    subtitle_state s(conn, target, m_mutex);
    s.entry = session_entry(target.params.session);
    if (!s.entry) return subtitle_not_found(s);
    if (!choose_subtitle_source(s)) return;
    if (!wait_for_subtitle_cue(s)) return;
    // The cue is moved out while still locked, so no other request can take the same one.
    subtitle_cue cue = std::move(s.entry->cues.front());
    s.entry->cues.pop_front();
    s.lock.unlock();
    send_subtitle_cue(conn, cue);
  } catch (const pelmo::serving::piece_not_available&) {
    m_logger->info("Trying to generate subtitle for file \"{}\" but the torrent is paused",
                   "[redacted]");
    send_not_available(conn);
  } catch (const std::exception& e) {
    m_logger->error("Exception trying to generate subtitle for file \"{}\": {}", "[redacted]",
                    e.what());
    pelmo::serving::http_answer("500 Internal Server Error").cors().send(conn, failure_text);
  }
}

// The caller holds m_mutex.
std::shared_ptr<stream_entry> media_streamer::session_entry(int session) const {
  const auto it = m_entries.find(session);
  return it == m_entries.end() ? nullptr : it->second;
}

void media_streamer::subtitle_not_found(subtitle_state& s) {
  if (s.lock.owns_lock()) s.lock.unlock();
  m_logger->error("Subtitle cues not found for subtitle in {}", "[redacted]");
  send_short_answer(s.conn, "404 Not Found");
}

// Returns false once the client has left. Otherwise it waits up to 200 ms or until notified and
// relocks; true does not mean anything changed.
bool media_streamer::wait_a_slice(subtitle_state& s) {
  if (pelmo::serving::peer_gone(s.target.socket)) return false;
  m_changed.wait_for(s.lock, subtitle_wait_slice);
  return true;
}

bool media_streamer::subtitle_source_free(subtitle_state& s) {
  // Another "/subtitle" of the session may be reading the source outside the mutex.
  while (s.entry->source_busy) {
    if (!wait_a_slice(s)) return false;
  }
  return true;
}

// Switching to another embedded stream drops the cues queued for the old one, while the same index
// keeps them. With both subs and file negative, the entry's current source is used unchanged.
bool media_streamer::choose_subtitle_source(subtitle_state& s) {
  const media_request_params& params = s.target.params;
  stream_entry& entry = *s.entry;
  if (params.subs >= 0) {
    const auto* current = std::get_if<subtitle_stream_source>(&entry.source);
    if (current == nullptr || current->index != params.subs) {
      if (!subtitle_source_free(s)) {
        subtitle_not_found(s);
        return false;
      }
      entry.source = subtitle_stream_source{params.subs};
      entry.cues.clear();
    }
  } else if (params.file >= 0) {
    const auto* current = std::get_if<subtitle_torrent_file_source>(&entry.source);
    if (current == nullptr || current->file_index != params.file) return open_subtitle_file(s);
  }
  return true;
}

// The probe and adapter are built unlocked. The lock is then retaken and the entry checked again:
// if the session was replaced meanwhile, or another request is reading, the new source is
// discarded and the client gets 404. Every failing path returns with the lock released, and a
// probe that throws propagates to subtitle()'s handlers.
bool media_streamer::open_subtitle_file(subtitle_state& s) {
  const media_request_params& params = s.target.params;
  // Opening reads pieces: done without the mutex.
  s.lock.unlock();
  subtitle_torrent_file_source source;
  source.file_index = params.file;
  source.probe = std::make_unique<media_probe>(s.target.torrent, params.file, *m_requests,
                                               probe_options(s.target.socket, nullptr));
  source.adapter = make_subtitle_adapter({m_mutex, m_changed}, s.entry.get(), m_logger);
  const auto [stream, r] = source.adapter->open_first_subtitle_stream(source.probe->input());
  if (r < 0) {
    m_logger->error("Failed to open input codec for subtitle in {}:  {} {}", "[redacted]", r,
                    ffmpeg_error_text(r));
    send_short_answer(s.conn, "500 Internal Server Error");
    return false;
  }
  const int setup = source.adapter->setup_output(stream);
  if (setup < 0) {
    m_logger->error(
        "Failed to copy context from subtitle input to output stream codec context:  {}",
        ffmpeg_error_text(setup));
    send_short_answer(s.conn, "500 Internal Server Error");
    return false;
  }
  source.stream = stream;
  s.lock.lock();
  if (session_entry(params.session) != s.entry || !subtitle_source_free(s)) {
    subtitle_not_found(s);
    return false;
  }
  s.entry->source = std::move(source);
  s.entry->cues.clear();
  return true;
}

// Returns true with the lock held and a cue queued. A file source is read one packet per turn
// while no other request reads it. A stream source waits for cues and ends in 404 once the stream
// has ended or the streamer has stopped. A replaced session entry also ends in 404.
bool media_streamer::wait_for_subtitle_cue(subtitle_state& s) {
  // Reads the separate file or waits for the stream's cues.
  for (;;) {
    if (session_entry(s.target.params.session) != s.entry) break;
    if (!s.entry->cues.empty()) return true;
    auto* file_source = std::get_if<subtitle_torrent_file_source>(&s.entry->source);
    if (file_source != nullptr && !s.entry->source_busy && file_source->probe) {
      if (!read_subtitle_packet(s, *file_source)) return false;
      continue;
    }
    // An ended stream queues no more cues of its own, nor does a stopped one.
    if ((s.entry->ended || m_stop.stopped()) && file_source == nullptr) break;
    // Waits until a cue comes, the stream ends or the client leaves.
    if (!wait_a_slice(s)) break;
  }
  subtitle_not_found(s);
  return false;
}

// The guard relocks, clears the busy flag and wakes the waiters on every exit from the block, a
// throw from process_packet included. After the block the lock is held, and it stays held only on
// the true return.
bool media_streamer::read_subtitle_packet(subtitle_state& s, subtitle_torrent_file_source& source) {
  // The source stays the entry's while it is marked busy: nobody replaces it.
  media_probe* probe = source.probe.get();
  subtitle_adapter* adapter = source.adapter.get();
  AVStream* stream = source.stream;
  int r = 0;
  packet_result decoded = packet_result::accepted;
  {
    s.entry->source_busy = true;
    struct busy_guard {
      std::unique_lock<std::mutex>& lock;
      stream_entry& entry;
      std::condition_variable& changed;
      ~busy_guard() {
        if (!lock.owns_lock()) lock.lock();
        entry.source_busy = false;
        changed.notify_all();
      }
    } busy{s.lock, *s.entry, m_changed};
    s.lock.unlock();
    av_packet_ptr packet = make_packet();
    r = packet ? av_read_frame(probe->input(), packet.get()) : AVERROR(ENOMEM);
    // Packets of the file's other streams are skipped.
    if (r >= 0 && packet->stream_index == stream->index) {
      decoded = adapter->process_packet(stream, packet.get());
      if (decoded == packet_result::accepted) adapter->next_packet();
    }
  }
  // A read that failed on a missing piece becomes 416 through the caller's catch, not 500.
  if (r < 0 && probe->read_error() == piece_not_available_error) {
    s.lock.unlock();
    throw pelmo::serving::piece_not_available();
  }
  if (r < 0) {
    s.lock.unlock();
    m_logger->error("Can't read frame for subtitle in file {}:  {} {}", "[redacted]", r,
                    ffmpeg_error_text(r));
    send_short_answer(s.conn, "500 Internal Server Error");
    return false;
  }
  // Packets of other streams leave decoded as accepted, so they count as success and the caller
  // reads on.
  if (decoded != packet_result::accepted) {
    s.lock.unlock();
    m_logger->error("Can't decode subtitle in file {}", "[redacted]");
    send_short_answer(s.conn, "415 Unsupported Media Type");
    return false;
  }
  return true;
}

// Invalid UTF-8 in the cue text is replaced rather than throwing on the worker thread.
void media_streamer::send_subtitle_cue(mg_connection* conn, const subtitle_cue& cue) {
  m_logger->debug("Subtitle cue start {} end {} text {}", cue.start, cue.end, cue.text);
  nlohmann::json body = {{"end", cue.end}, {"start", cue.start}, {"text", cue.text}};
  const std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  pelmo::serving::http_answer("200 OK")
      .cors()
      .header("Server", media_server_name)
      .header("Content-Type", "application/json")
      .send(conn, text);
}

// --- /ts_offset and /metadata ------------------------------------------------------

void media_streamer::ts_offset(mg_connection* conn, const request_target& target) {
  // Answers with the time, in seconds, of the first packet after seeking to ts. Example: pts 90000
  // in a 1/90000 time base rescales to 1000000 µs and is sent as "1".
  const media_request_params& params = target.params;
  m_logger->debug("Handling ts_offset for file {} torrent {}", "[redacted]", "[redacted]");
  try {
    throw_if_no_media(target);
    media_probe probe(target.torrent, params.file, *m_requests,
                      probe_options(target.socket, nullptr));
    AVFormatContext* input = probe.input();
    int r = probe.seek_to(params.ts);
    // A seek that failed on a missing piece is not reported here: the read is skipped, and the
    // check below turns it into 416.
    if (r < 0 && probe.read_error() != piece_not_available_error) {
      m_logger->error("failed to seek {} in file {}: {} {}", params.ts, "[redacted]", r,
                      ffmpeg_error_text(r));
      send_bare_answer(conn, "500 Internal Server Error");
      return;
    }
    av_packet_ptr packet = make_packet();
    if (r >= 0) r = packet ? av_read_frame(input, packet.get()) : AVERROR(ENOMEM);
    if (r < 0 && probe.read_error() == piece_not_available_error) {
      throw pelmo::serving::piece_not_available();
    }
    if (r < 0) {
      m_logger->error("failed to read first packet in file {}: {} {}", "[redacted]", r,
                      ffmpeg_error_text(r));
      send_bare_answer(conn, "500 Internal Server Error");
      return;
    }
    // dts stands in when pts is unknown; with neither, the offset is 0.
    const std::int64_t ts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
    const std::int64_t offset =
        ts == AV_NOPTS_VALUE ? 0
                             : av_rescale_q(ts, input->streams[packet->stream_index]->time_base,
                                            AVRational{1, 1000000});
    packet.reset();
    std::ostringstream text;
    text << static_cast<double>(offset) / 1000000.0;
    m_logger->debug("ts_offset sending {} for file {}", text.str(), "[redacted]");
    pelmo::serving::http_answer("200 OK")
        .cors()
        .header("Server", media_server_name)
        .header("Content-Type", "text/plain")
        .send(conn, text.str());
  } catch (const pelmo::serving::piece_not_available&) {
    // As "/metadata" and "/stream" answer: the data is missing and will not come.
    m_logger->info("Trying to change timestamp offset for file \"{}\" but the torrent is paused",
                   "[redacted]");
    send_not_available(conn);
  } catch (const std::exception& e) {
    m_logger->error("Exception trying to change timestamp offset for file \"{}\": {}", "[redacted]",
                    e.what());
    send_not_implemented(conn, failure_text);
  }
}

// Duration is whole seconds, truncated from FFmpeg's microseconds (5999999 gives 5), and 0 when
// unknown. Each track keeps its FFmpeg stream index as idx, and empty track arrays are left out.
void media_streamer::metadata(mg_connection* conn, const request_target& target) {
  m_logger->debug("Handling metadata");
  try {
    throw_if_no_media(target);
    media_probe probe(target.torrent, target.params.file, *m_requests,
                      probe_options(target.socket, nullptr));
    AVFormatContext* input = probe.input();
    nlohmann::json out = nlohmann::json::object();
    out["duration"] = input->duration > 0 ? input->duration / 1000000 : 0;
    out["bitrate"] = input->bit_rate;
    const std::optional<std::string> mime = mime_for_input(input->iformat->name, target.file_name);
    if (mime)
      out["mime"] = *mime;
    else
      m_logger->error("Unknown media type: {}", input->iformat->name);
    nlohmann::json video = nlohmann::json::array(), audio = nlohmann::json::array(),
                   subtitles = nlohmann::json::array();
    for (unsigned i = 0; i < input->nb_streams; ++i) {
      const AVStream* stream = input->streams[i];
      const AVCodecParameters* p = stream->codecpar;
      nlohmann::json track = {{"idx", i}};
      const std::string codec = rfc6381_codec_string(*p);
      const AVDictionaryEntry* lang = av_dict_get(stream->metadata, "language", nullptr, 0);
      switch (p->codec_type) {
        case AVMEDIA_TYPE_VIDEO:
          // Video streams of a file whose MIME type starts with "audio" are left out of the
          // listing.
          if (mime && mime->compare(0, 5, "audio") == 0) {
            m_logger->warn("Video track {} has audio only - ignoring", i);
            break;
          }
          if (!codec.empty()) track["codec"] = codec;
          video.push_back(track);
          break;
        case AVMEDIA_TYPE_AUDIO:
          // Audio with a sample rate of 0 is left out.
          if (p->sample_rate == 0) {
            m_logger->error("Audio track {} has unknown sample rate, codec id {} - ignoring", i,
                            static_cast<int>(p->codec_id));
            break;
          }
          if (!codec.empty()) track["codec"] = codec;
          if (lang != nullptr) track["lang"] = lang->value;
          audio.push_back(track);
          break;
        case AVMEDIA_TYPE_SUBTITLE:
          if (lang != nullptr) track["lang"] = lang->value;
          subtitles.push_back(track);
          break;
        default:
          break;
      }
    }
    if (!audio.empty()) out["atracks"] = audio;
    if (!subtitles.empty()) out["stracks"] = subtitles;
    if (!video.empty()) out["vtracks"] = video;
    const std::string text = out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    m_logger->debug("Metadata for file {}: {}", "[redacted]", text);
    pelmo::serving::http_answer("200 OK")
        .header("Server", media_server_name)
        .header("Content-Type", "application/json")
        .cors()
        .send(conn, text);
  } catch (const pelmo::serving::piece_not_available&) {
    m_logger->info("Trying to generate metadata for file \"{}\" but the torrent is paused",
                   "[redacted]");
    send_not_available(conn);
  } catch (const std::exception& e) {
    m_logger->error("Exception trying to generate metadata for file \"{}\": {}", "[redacted]",
                    e.what());
    send_not_implemented(conn, failure_text);
  }
}

// --- stop ---------------------------------------------------------------------------

void media_streamer::stop() {
  m_logger->debug("Stopping media streaming");
  // Setting the flag shuts down the registered sockets, so blocked writes return. The empty locked
  // scope then makes sure any waiter that tested the flag under m_mutex is already waiting before
  // notify_all, so no wake-up is lost.
  m_stop.stop();
  { std::lock_guard<std::mutex> lock(m_mutex); }
  m_changed.notify_all();
}

// Polls m_socket_busy every 10 ms and returns false if it is still non-zero at the deadline; a
// zero deadline returns true only when already idle.
bool media_streamer::wait_until_idle(std::chrono::milliseconds deadline) const {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (m_socket_busy.load() != 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace pelmo::media
