#pragma once
// The media paths of the embedded server: "/stream" (a file of a torrent remuxed
// for the web UI's player while it downloads), "/subtitle" (the next cue of a
// playback session), "/metadata", "/ts_offset" and "/pause_stream".
//
// A member of the session host in the server's handler chain. It has no thread of
// its own: each request runs on the worker that received it, and a stream keeps
// its worker until it ends, so at most `max_streams` run at once. Every wait ends
// when the request's client leaves: a stream whose client closes ends at its next
// write, a waiting read or "/subtitle" within a fraction of a second. A player that
// pauses (stops reading) keeps its stream for up to the longest pause, unless every
// slot is taken: then a new stream takes the slot of the one whose player has
// taken no bytes for longest (for the server's write time-out at least, as its
// socket shows, and for as long again while the new stream watches: a player that
// reads again shows it late), which ends as a superseded stream does. One mutex
// with its condition variable guards the entry map and everything in the entries
// but their atomic flags; it is never held while writing to a connection, sleeping
// or reading pieces. stop() (the host's shutdown thread) ends every stream of this
// streamer for good, shutting down the connections that stream; the host then
// waits until socket_busy() is 0. A stopped streamer answers "/stream" 503 and
// "/pause_stream" 404 (nothing runs to be held), "/subtitle" from the cues and
// subtitle files it holds (404 where only a stream would bring cues), and
// "/metadata" and "/ts_offset" as before: their reads end when their clients leave
// or their pieces time out, and the host's abort of the piece requests ends them at
// shutdown.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/logger.h>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>

#include "media/http_stream_writer.hpp"
#include "media/stream_entry.hpp"
#include "serving/file_requests.hpp"
#include "serving/http_handler.hpp"
#include "serving/reader_pause.hpp"
#include "serving/request_credentials.hpp"

namespace pelmo::media {

// (info-hash as 40 hexadecimal characters, file index): a stream of the file began.
using played_file_callback = std::function<void(const std::string&, int)>;

// The query arguments of every media path.
struct media_request_params {
  std::string info_hash;  // "ih", else "sid"
  int file = -1;
  std::int64_t ts = 0;  // seconds
  int subs = -1;
  int audio = -1;
  int session = 0;
  std::string accept;  // raw
};

// Reads the arguments; false when a number is malformed or out of range.
bool parse_media_request_params(const char* query, media_request_params& out);

class media_streamer final : public pelmo::serving::http_handler {
 public:
  static constexpr int default_max_streams = 6;
  // Sessions whose stream ended complete, kept for the cues their players still ask for.
  static constexpr int kept_ended_sessions = 8;
  static constexpr std::int64_t max_seek_seconds = 366LL * 24 * 3600;
  // The Retry-After of a stream refused while every slot plays: by then a player
  // that stopped reading has been quiet long enough to give its slot up.
  static constexpr int busy_retry_after_seconds = 5;

  // `users` decides who may read. `requests` null: no media path can read data.
  media_streamer(lt::session& ses, pelmo::serving::file_requests* requests,
                 std::shared_ptr<spdlog::logger> logger, played_file_callback played,
                 pelmo::serving::auth_interface& users);

  bool handle_http(mg_connection* conn, const mg_request_info* request) override;

  // How long a stop may wait for the muxer writes to end: stop() shuts down the
  // sockets it knows, and a write to an unknown one ends with the server's write
  // time-out.
  static constexpr std::chrono::milliseconds stop_deadline = std::chrono::seconds(5);

  // Ends every stream and wakes every waiter; no stream starts afterwards.
  void stop();
  // Muxer writes in progress.
  int socket_busy() const { return m_socket_busy.load(); }
  // Waits in short steps until socket_busy() is 0, at most `deadline`; false when
  // a write still runs.
  bool wait_until_idle(std::chrono::milliseconds deadline) const;
  // Finds the socket of a request's connection (tests replace the lookup).
  void set_socket_lookup(std::function<int(const mg_connection*)> lookup) {
    m_socket_lookup = std::move(lookup);
  }

  void set_max_streams(int n) { m_max_streams = n; }
  // How long a piece may take to arrive before a read fails; a stream waits as
  // long as its torrent is active.
  void set_piece_timeout(std::chrono::milliseconds t) { m_piece_timeout = t; }
  // How long "/pause_stream" holds a stream.
  void set_pause_step(std::chrono::milliseconds t) { m_pause_step = t; }
  // The streams waiting for players that stopped reading, and how long they may.
  pelmo::serving::paused_readers& paused() { return m_paused; }
  // Stream slots taken now (a stream that gave its slot up is not counted while
  // it ends).
  int streams() const { return m_streams.load(); }

 private:
  struct request_target {
    media_request_params params;
    lt::torrent_handle torrent;
    std::shared_ptr<const lt::torrent_info> info;
    std::string file_name;  // within the torrent; empty for a negative index
    int socket = -1;        // the connection's, to notice a client that left
  };
  struct stream_state;
  enum class stream_end { clean, cut };
  bool serve(mg_connection* conn, const mg_request_info* request, const std::string& path);
  void pause_stream(mg_connection* conn, const media_request_params& params);
  void subtitle(mg_connection* conn, const request_target& target);
  void ts_offset(mg_connection* conn, const request_target& target);
  void metadata(mg_connection* conn, const request_target& target);
  void stream(mg_connection* conn, const request_target& target);

  // The stages of a stream, in order; each false ends it (having answered).
  bool plan_stream(stream_state& s);
  bool open_adapters(stream_state& s);
  bool write_stream_head(stream_state& s);
  stream_end pump_packets(stream_state& s);
  // True when the stream was sent whole.
  bool finish_stream(stream_state& s, stream_end end);

  // The stages of a "/subtitle", in order; each false ends it (having answered).
  // The state holds the streamer's mutex except where a stage says otherwise.
  struct subtitle_state;
  bool choose_subtitle_source(subtitle_state& s);
  // Opens the torrent's file for its subtitles, without the mutex while reading.
  bool open_subtitle_file(subtitle_state& s);
  bool wait_for_subtitle_cue(subtitle_state& s);
  // One packet of the file, read without the mutex.
  bool read_subtitle_packet(subtitle_state& s, subtitle_torrent_file_source& source);
  void send_subtitle_cue(mg_connection* conn, const subtitle_cue& cue);
  void subtitle_not_found(subtitle_state& s);
  // Waits a slice for a change; false once the client left or streaming stopped.
  bool wait_a_slice(subtitle_state& s);
  bool subtitle_source_free(subtitle_state& s);
  // The session's entry, or null; the caller holds the mutex.
  std::shared_ptr<stream_entry> session_entry(int session) const;

  // Registers the session's entry, ending an older stream of the same session at
  // once (its reads are cancelled and its connection shut down); null when
  // streaming stopped meanwhile.
  std::shared_ptr<stream_entry> register_entry(int session, int subs, int socket);
  // Ends the stream whose player has taken no bytes for longest, also while the
  // caller watched for a while, and hands its slot to the caller; false when no
  // player stayed quiet long enough, or when the caller (its client at `socket`)
  // left or streaming stopped meanwhile.
  bool take_slot_of_longest_paused(int socket);
  // The end of a stream: a stream sent whole (`complete`) keeps its entry for its
  // cues, the oldest kept ones beyond `kept_ended_sessions` going; others erase it.
  void end_entry(int session, const std::shared_ptr<stream_entry>& entry, bool complete);
  // Reads of a stream (`entry` set) wait while the torrent is active and end when
  // streaming stops or `entry` is superseded; others wait for the piece time-out,
  // a stop notwithstanding. Both end when the client leaves.
  media_probe_options probe_options(int socket, std::shared_ptr<stream_entry> entry) const;
  // True once the stream's client left or streaming stopped.
  bool stream_ended(int socket) const;
  // A file whose name no demuxer goes by (media_file_name) is no media, whatever
  // its data: noise passes for a raw video stream now and then, and the answer
  // must not change once the data is there. It is refused at once, without a
  // read: "/stream" with 415 (true here; false: the file may be media).
  bool refused_as_no_media(mg_connection* conn, const request_target& target);
  // The same for "/metadata" and "/ts_offset", which answer through their
  // exceptions: throws piece_not_available when the torrent fetches no pieces and
  // lacks the file's start (a probe would throw it then), else an
  // std::invalid_argument "not a media file".
  void throw_if_no_media(const request_target& target) const;

  std::atomic<int> m_socket_busy{0};
  lt::session& m_ses;
  pelmo::serving::file_requests* m_requests;
  std::shared_ptr<spdlog::logger> m_logger;
  played_file_callback m_played;
  pelmo::serving::auth_interface& m_auth;
  std::function<int(const mg_connection*)> m_socket_lookup;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::map<int, std::shared_ptr<stream_entry>> m_entries;
  std::uint64_t m_ended_streams = 0;  // guarded by m_mutex
  std::atomic<int> m_streams{0};
  std::atomic<int> m_max_streams{default_max_streams};
  streaming_stop m_stop;
  // Every stream may pause: streams are bounded by `max_streams` already.
  pelmo::serving::paused_readers m_paused{std::numeric_limits<int>::max()};
  std::chrono::milliseconds m_piece_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds m_pause_step{std::chrono::seconds(10)};
};

}  // namespace pelmo::media
