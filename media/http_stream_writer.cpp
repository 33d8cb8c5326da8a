/*
 * Turns FFmpeg muxer output into one chunked HTTP answer per stream. write() acts on the output
 * stage its caller sets. Header-stage bytes are cached. The first frame-stage write sends the 200
 * head, replays the cache and then writes the frame. Trailer bytes go out only after a 200. The
 * calls here move progress forward through nothing, http_header, packet_header and frame, which is
 * what lets write_error_header refuse once anything was sent. The first failed chunk is latched in
 * m_failed, so later writes return it without touching the socket. streaming_stop shares a
 * mutex-guarded socket set between the worker threads and whichever thread calls stop().
 */
#include "media/http_stream_writer.hpp"

#include <errno.h>

#include <system_error>

#include "media/media_answers.hpp"
#include "serving/connection_socket.hpp"
#include "serving/http_answer.hpp"

namespace pelmo::media {

// The trailing return covers a value outside the enumerators, which an enum class can still hold
// through a cast.
const char* write_progress_name(write_progress p) {
  switch (p) {
    case write_progress::nothing:
      return "nothing";
    case write_progress::http_header:
      return "HTTP header";
    case write_progress::packet_header:
      return "packet header";
    case write_progress::frame:
      return "frame";
  }
  return "unknown";
}

const char* output_stage_name(output_stage s) {
  switch (s) {
    case output_stage::initial:
      return "initial";
    case output_stage::header:
      return "header";
    case output_stage::frame:
      return "frame";
    case output_stage::trailer:
      return "trailer";
  }
  return "unknown";
}

// The flag is set under the same mutex that add() checks, so a socket is either registered before
// this runs and shut down here, or refused by add(); none can slip in afterwards. Clearing the set
// leaves later remove() calls with nothing to erase.
void streaming_stop::stop() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_stopped = true;
  for (const int socket : m_sockets) pelmo::serving::shut_down_socket(socket);
  m_sockets.clear();
}

// A negative socket is not stored but still counts as admitted, so the caller's stream goes on
// until stop().
bool streaming_stop::add(int socket) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_stopped) return false;
  if (socket >= 0) m_sockets.insert(socket);
  return true;
}

// Erasing a socket that is absent, including after stop() cleared the set, does nothing.
void streaming_stop::remove(int socket) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_sockets.erase(socket);
}

http_stream_writer::http_stream_writer(mg_connection* conn, std::string content_type,
                                       std::shared_ptr<spdlog::logger> logger,
                                       const streaming_stop& stop,
                                       pelmo::serving::write_patience patience)
    : m_conn(conn),
      m_content_type(std::move(content_type)),
      m_logger(std::move(logger)),
      m_stop(stop),
      m_patience(std::move(patience)) {}

// The latched error is checked first, then the shared stop flag, so a stopped streamer fails the
// write with -ECANCELED without touching the socket. A negative result from write_chunk is read as
// minus an errno value for the log and is latched.
int http_stream_writer::chunk(const std::uint8_t* data, int size) {
  if (m_failed != 0) return m_failed;
  if (m_stop.stopped()) {
    m_failed = -ECANCELED;
    return m_failed;
  }
  const int r =
      pelmo::serving::write_chunk(m_conn, data, static_cast<std::size_t>(size), &m_patience);
  if (r < 0) {
    m_logger->info("{}: interrupted ({}) errno: ({}) {}", static_cast<void*>(m_conn), r, -r,
                   std::system_category().message(-r));
    m_failed = r;
  }
  return r;
}

// Example: header packets of 40 and 12 bytes are cached, each reporting its full size although
// nothing was sent. The first frame write of 500 bytes then sends the head, chunks 40, 12 and 500,
// and returns the result for the 500. Later frame writes go straight to one chunk.
int http_stream_writer::write(const std::uint8_t* data, int size) {
  PELMO_ASSERT_THREAD(m_worker);
  switch (m_stage) {
    case output_stage::header:
      m_logger->debug("Caching header packet size {}", size);
      m_cached_header.emplace_back(data, data + size);
      return size;
    case output_stage::frame: {
      if (m_progress == write_progress::nothing) {
        write_200_header();
        set_progress(write_progress::http_header);
      }
      if (m_progress == write_progress::http_header) {
        for (const auto& cached : m_cached_header) {
          m_logger->debug("Writing cached header packet size {}", cached.size());
          // The results of these chunks are dropped, but a failure latches m_failed, so the frame
          // chunk below returns that error instead of writing.
          chunk(cached.data(), static_cast<int>(cached.size()));
        }
        set_progress(write_progress::packet_header);
      }
      m_logger->debug("Writing {} packet size {}", output_stage_name(m_stage), size);
      const int r = chunk(data, size);
      // Progress becomes frame even when the chunk failed, since the status head is out either
      // way.
      set_progress(write_progress::frame);
      return r;
    }
    case output_stage::trailer:
      m_logger->debug("Writing {} packet size {}", output_stage_name(m_stage), size);
      // A trailer after an error head has no body to go into.
      if (m_status != 200) return size;
      return chunk(data, size);
    // The initial stage, and any other, takes nothing and reports 0 bytes.
    default:
      m_logger->debug("Unexpected output stage for size {}", size);
      return 0;
  }
}

// The head announces chunked transfer instead of a length. m_status is set to 200 only here, and
// trailer writes check it.
void http_stream_writer::write_200_header() {
  m_logger->debug("Writing HTTP 200 header");
  pelmo::serving::http_answer("200 OK")
      .cors()
      .header("Server", media_server_name)
      .header("Content-Type", m_content_type)
      .header("Transfer-Encoding", "chunked")
      .send_head(m_conn, std::nullopt);
  m_status = 200;
}

// Refused once progress has left nothing, that is once the 200 head has been sent. The error
// answer is sent whole, and progress then moves to http_header, so the frame path never sends a
// 200 after it.
void http_stream_writer::write_error_header(int code) {
  PELMO_ASSERT_THREAD(m_worker);
  if (m_progress != write_progress::nothing) {
    m_logger->debug("Can't write HTTP header for code {} - already written", code);
    return;
  }
  // Any code other than 415 and 500 has no reason phrase here and is refused.
  const char* reason = code == 415   ? "Unsupported Media Type"
                       : code == 500 ? "Internal Server Error"
                                     : nullptr;
  if (reason == nullptr) {
    m_logger->debug("Can't write HTTP header for code {}", code);
    return;
  }
  m_logger->debug("Writing HTTP {} header", code);
  pelmo::serving::http_answer(std::to_string(code) + " " + reason)
      .cors()
      .header("Server", media_server_name)
      .send(m_conn);
  set_progress(write_progress::http_header);
  m_status = code;
}

void http_stream_writer::set_progress(write_progress p) {
  if (p == m_progress) return;
  m_logger->debug("Changing write progress from {}", write_progress_name(m_progress));
  m_progress = p;
  m_logger->debug("Changed write progress to {}", write_progress_name(m_progress));
}

}  // namespace pelmo::media
