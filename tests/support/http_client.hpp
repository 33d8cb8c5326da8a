#pragma once
// A minimal blocking HTTP/1.1 client for tests that talk to a server on
// 127.0.0.1. Each request uses a fresh connection and reads the answer until the
// server closes it, the announced Content-Length is complete, or the time-out
// passes. The answer is kept as raw text as well, so tests can check exact header
// lines and their order. One object per thread; nothing is shared.
//
//   http_response r = http_request(port, "GET", "/gui/?action=list", {{"Origin", o}});
//   EXPECT_EQ(r.status, 200);
//   EXPECT_EQ(r.header("content-type"), "application/json");
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using http_header_list = std::vector<std::pair<std::string, std::string>>;

struct http_response {
  int status = 0;            // 0 when the server closed without a status line
  std::string reason;        // "Forbidden", "Invalid Request (invalid token)", ...
  std::string status_line;   // "HTTP/1.1 403 Forbidden"
  std::string version;       // "HTTP/1.1"
  http_header_list headers;  // in the order received, names as sent
  std::string body;          // de-chunked when the answer was chunked
  std::string raw;           // every byte received

  // The first header of that name (case-insensitive), or none.
  std::optional<std::string> header(std::string_view name) const;
  bool has_header(std::string_view name) const { return header(name).has_value(); }
  // How many headers carry that name (case-insensitive).
  int header_count(std::string_view name) const;
  // The header block as received, status line excluded, each line without "\r\n".
  std::vector<std::string> header_lines() const;
};

// Parses a raw answer (status line, headers, empty line, body).
http_response parse_http_response(const std::string& raw);

// A blocking TCP connection to 127.0.0.1:port, for tests that need to hold a
// connection open (websockets, slow answers). Throws std::runtime_error when the
// connection cannot be made.
class loopback_connection {
 public:
  // `receive_buffer` above 0: a receive buffer of about that many bytes, so that a
  // server writing to a client that does not read blocks soon.
  explicit loopback_connection(int port, int receive_buffer = 0);
  ~loopback_connection();
  loopback_connection(const loopback_connection&) = delete;
  loopback_connection& operator=(const loopback_connection&) = delete;

  void send(std::string_view bytes);  // throws std::runtime_error on failure
  // Sends no more (the peer reads end of stream) while still reading.
  void end_sending();
  // Reads what arrives within the time-out, at most up to `limit` bytes; empty at
  // end of stream or when nothing arrived.
  std::string receive(std::chrono::milliseconds timeout, std::size_t limit = 65536);
  // As receive(), appending to `out`; the bytes read (0 at end of stream or when
  // nothing arrived).
  std::size_t receive_into(std::string& out, std::size_t limit, std::chrono::milliseconds timeout);
  // Reads until the received text holds `marker` (returns everything read), the
  // peer closes or the time-out passes.
  std::string receive_until(std::string_view marker, std::chrono::milliseconds timeout);
  // Reads until the peer closes or the time-out passes.
  std::string receive_all(std::chrono::milliseconds timeout);
  // As receive_all(), keeping nothing (a player that plays what it reads): the
  // bytes read.
  std::size_t drain(std::chrono::milliseconds timeout);
  // True when the peer closed its side (reads end of stream within the time-out).
  bool closed_by_peer(std::chrono::milliseconds timeout);

 private:
  std::string read_until(const std::string_view* marker, std::chrono::milliseconds timeout);

  int m_fd = -1;
};

// Sends `request` exactly as given and returns the parsed answer. The answer to a
// HEAD request is read until the server closes, so a body it should not have shows.
http_response http_send_raw(int port, std::string_view request,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Builds and sends "METHOD target HTTP/1.1". Adds "Host: 127.0.0.1:port" unless
// `headers` names a Host, "Content-Length" when there is a body or the method is
// POST or PUT (unless given), and "Connection: close".
http_response http_request(int port, std::string_view method, std::string_view target,
                           const http_header_list& headers = {}, std::string_view body = {},
                           std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A GET as http_request() sends it, for benchmarks: the answer as received (head
// and body) goes into `raw`, whose storage is kept from call to call, so a body
// of megabytes costs no fresh memory. The status code, 0 when none came.
int http_get_into(std::string& raw, int port, std::string_view target,
                  const http_header_list& headers = {},
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
