#include "media/http_stream_writer.hpp"

#include <errno.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <civetweb.h>

#include "media/media_answers.hpp"
#include "webui/http_answer.hpp"

namespace {
std::atomic<bool> streaming_stop_flag{false};
}  // namespace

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

void stop_all_streaming() { streaming_stop_flag = true; }
bool streaming_stopped() { return streaming_stop_flag.load(); }

int write_http_chunk(mg_connection* conn, const std::uint8_t* data, int length) {
  if (streaming_stopped()) return 0;
  mg_printf(conn, "\r\n%X\r\n", length > 0 ? static_cast<unsigned>(length) : 0u);
  if (length <= 0) return 0;
  int written = 0;
  int retries = 0;
  while (written < length) {
    if (streaming_stopped()) return 0;
    const int n = mg_write(conn, data + written, static_cast<std::size_t>(length - written));
    if (n > 0) {
      written += n;
      continue;
    }
    const int e = errno;
    std::fprintf(stderr, "%p: interrupted (%d) errno: (%d) %s\n", static_cast<void*>(conn), n, e,
                 std::strerror(e));
    if (n < 0 && e == EAGAIN && ++retries <= http_stream_writer::max_write_retries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    return e != 0 ? -e : -EIO;
  }
  return written;
}

http_stream_writer::http_stream_writer(mg_connection* conn, std::string content_type,
                                       std::shared_ptr<spdlog::logger> logger)
    : m_conn(conn), m_content_type(std::move(content_type)), m_logger(std::move(logger)) {}

int http_stream_writer::write(const std::uint8_t* data, int size) {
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
        for (const auto& chunk : m_cached_header) {
          m_logger->debug("Writing cached header packet size {}", chunk.size());
          write_http_chunk(m_conn, chunk.data(), static_cast<int>(chunk.size()));
        }
        set_progress(write_progress::packet_header);
      }
      m_logger->debug("Writing {} packet size {}", output_stage_name(m_stage), size);
      const int r = write_http_chunk(m_conn, data, size);
      set_progress(write_progress::frame);
      return r;
    }
    case output_stage::trailer:
      m_logger->debug("Writing {} packet size {}", output_stage_name(m_stage), size);
      // A trailer after an error head has no body to go into.
      if (m_status != 200) return size;
      return write_http_chunk(m_conn, data, size);
    default:
      m_logger->debug("Unexpected output stage for size {}", size);
      return 0;
  }
}

void http_stream_writer::write_200_header() {
  m_logger->debug("Writing HTTP 200 header");
  std::string head = http_answer("200 OK")
                         .cors()
                         .header("Server", media_server_name)
                         .header("Content-Type", m_content_type)
                         .header("Transfer-Encoding", "chunked")
                         .head(http_answer_request::of(m_conn), std::nullopt);
  // The first chunk's leading line break ends the head.
  head.resize(head.size() - 2);
  mg_write(m_conn, head.data(), head.size());
  m_status = 200;
}

void http_stream_writer::write_error_header(int code) {
  if (m_progress != write_progress::nothing) {
    m_logger->debug("Can't write HTTP header for code {} - already written", code);
    return;
  }
  const char* reason = code == 415   ? "Unsupported Media Type"
                       : code == 500 ? "Internal Server Error"
                                     : nullptr;
  if (reason == nullptr) {
    m_logger->debug("Can't write HTTP header for code {}", code);
    return;
  }
  m_logger->debug("Writing HTTP {} header", code);
  const std::string head = http_answer(std::to_string(code) + " " + reason)
                               .cors()
                               .header("Server", media_server_name)
                               .head(http_answer_request::of(m_conn), 0);
  mg_write(m_conn, head.data(), head.size());
  set_progress(write_progress::http_header);
  m_status = code;
}

void http_stream_writer::set_progress(write_progress p) {
  if (p == m_progress) return;
  m_logger->debug("Changing write progress from {}", write_progress_name(m_progress));
  m_progress = p;
  m_logger->debug("Changed write progress to {}", write_progress_name(m_progress));
}
