#pragma once
// The byte sink of one "/stream" answer: FFmpeg's output I/O writes into it and
// it sends one HTTP/1.1 response with chunked transfer encoding (framed by
// `write_chunk`). The container header is held back and the "200 OK" head goes
// out only with the first media data, so until then the stream can still be
// answered with an error status; a second status line is never written.
//
// A writer is used by the worker thread of its request only. A `streaming_stop`
// belongs to one streamer: stop() runs on any thread, the rest on the workers.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "serving/reader_pause.hpp"
#include "session/thread_checker.hpp"

struct mg_connection;

namespace pelmo::media {

enum class write_progress { nothing = 0, http_header = 1, packet_header = 2, frame = 3 };
enum class output_stage { initial = 0, header = 1, frame = 2, trailer = 3 };

const char* write_progress_name(write_progress p);
const char* output_stage_name(output_stage s);

// The stop of one streamer's streams: a flag set once, and the sockets of the
// connections that stream now, which stop() shuts down so that a write blocked
// on a stalled player returns at once.
class streaming_stop {
 public:
  bool stopped() const { return m_stopped.load(); }
  // Sets the flag for good and shuts every registered socket down.
  void stop();
  // False (and nothing registered) once stopped.
  bool add(int socket);
  void remove(int socket);

 private:
  std::atomic<bool> m_stopped{false};
  std::mutex m_mutex;
  std::set<int> m_sockets;
};

class http_stream_writer {
 public:
  // `patience`: how long a chunk waits for a player that stopped reading.
  http_stream_writer(mg_connection* conn, std::string content_type,
                     std::shared_ptr<spdlog::logger> logger, const streaming_stop& stop,
                     pelmo::serving::write_patience patience);
  http_stream_writer(const http_stream_writer&) = delete;
  http_stream_writer& operator=(const http_stream_writer&) = delete;

  // FFmpeg's write operation: the bytes taken or a negative error. A failed chunk
  // (the client left, stopped reading or streaming stopped) fails this and every
  // later write, so the muxer call fails at once.
  int write(const std::uint8_t* data, int size);
  // An error head (415 or 500) when nothing has gone out yet; else nothing.
  void write_error_header(int code);

  void set_stage(output_stage stage) { m_stage = stage; }
  output_stage stage() const { return m_stage; }
  write_progress progress() const { return m_progress; }
  int status_written() const { return m_status; }
  // A chunk could not be written: the body is cut short.
  bool failed() const { return m_failed != 0; }
  const pelmo::serving::write_patience& patience() const { return m_patience; }

  static int write_callback(void* opaque, std::uint8_t* data, int size) {
    return static_cast<http_stream_writer*>(opaque)->write(data, size);
  }

 private:
  void write_200_header();
  void set_progress(write_progress p);
  int chunk(const std::uint8_t* data, int size);

  mg_connection* m_conn;
  std::string m_content_type;
  std::shared_ptr<spdlog::logger> m_logger;
  const streaming_stop& m_stop;
  pelmo::serving::write_patience m_patience;
  write_progress m_progress = write_progress::nothing;
  output_stage m_stage = output_stage::initial;
  int m_status = 0;
  int m_failed = 0;  // the first failed write's error
  std::vector<std::vector<std::uint8_t>> m_cached_header;
  pelmo::session::thread_checker m_worker;  // binds on the first write
};

}  // namespace pelmo::media
