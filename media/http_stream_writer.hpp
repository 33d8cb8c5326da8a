#pragma once
// The byte sink of one "/stream" answer: FFmpeg's output I/O writes into it and
// it sends one HTTP/1.1 response with chunked transfer encoding. The container
// header is held back and the "200 OK" head goes out only with the first media
// data, so until then the stream can still be answered with an error status; a
// second status line is never written.
//
// A writer is used by the worker thread of its request only. The stop flag of all
// streaming is process-wide: set once by stop_all_streaming() (any thread), read
// before every raw write.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/logger.h>

struct mg_connection;

enum class write_progress { nothing = 0, http_header = 1, packet_header = 2, frame = 3 };
enum class output_stage { initial = 0, header = 1, frame = 2, trailer = 3 };

const char* write_progress_name(write_progress p);
const char* output_stage_name(output_stage s);

// Ends every stream for good: later chunk writes write nothing.
void stop_all_streaming();
bool streaming_stopped();

// One chunk: "\r\n<hex length>\r\n" and the data. Returns the bytes written, 0 once
// streaming is stopped or for an empty chunk, or the negated error number.
int write_http_chunk(mg_connection* conn, const std::uint8_t* data, int length);

class http_stream_writer {
 public:
  // Full-socket retries at most, 100 ms apart.
  static constexpr int max_write_retries = 100;

  http_stream_writer(mg_connection* conn, std::string content_type,
                     std::shared_ptr<spdlog::logger> logger);
  http_stream_writer(const http_stream_writer&) = delete;
  http_stream_writer& operator=(const http_stream_writer&) = delete;

  // FFmpeg's write operation: the bytes taken, 0, or a negative error.
  int write(const std::uint8_t* data, int size);
  // An error head (415 or 500) when nothing has gone out yet; else nothing.
  void write_error_header(int code);

  void set_stage(output_stage stage) { m_stage = stage; }
  output_stage stage() const { return m_stage; }
  write_progress progress() const { return m_progress; }
  int status_written() const { return m_status; }

  static int write_callback(void* opaque, std::uint8_t* data, int size) {
    return static_cast<http_stream_writer*>(opaque)->write(data, size);
  }

 private:
  void write_200_header();
  void set_progress(write_progress p);

  mg_connection* m_conn;
  std::string m_content_type;
  std::shared_ptr<spdlog::logger> m_logger;
  write_progress m_progress = write_progress::nothing;
  output_stage m_stage = output_stage::initial;
  int m_status = 0;
  std::vector<std::vector<std::uint8_t>> m_cached_header;
};
