#pragma once
// One answer of the embedded server: status line, header lines in the order the
// handler adds them, the CORS lines of the request, Content-Length, blank line and
// body. Every handler answers through it, so that what a head looks like and when a
// body is left out (HEAD) is decided in one place.
//
// An `http_answer` is a value built and sent on one worker thread. Nothing is
// written before send() or send_head(), so a handler that throws while building
// one has still written nothing. The free functions touch nothing but the
// connection and their arguments and may be called from any worker thread.
//
//   http_answer("200 OK").cors().header("Content-Type", "text/plain").send(conn, body);
//
// A body the handler copies piece by piece: send_head() with its length or none,
// then write_body(). A chunked body: send_head() with no length after a
// "Transfer-Encoding: chunked" line, then write_chunk() for each piece and
// end_chunks() once the body is complete; a body cut short ends without
// end_chunks(), so that the client sees an error and never a clean end.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct mg_connection;
struct mg_request_info;
namespace pelmo::serving {

struct write_patience;

// What of the request shapes an answer: its CORS lines and whether a body is sent.
struct http_answer_request {
  std::string origin;            // the "Origin" header; empty when absent
  bool private_network = false;  // "Access-Control-Request-Private-Network" was sent
  bool head = false;             // a HEAD request: header lines as for GET, no body

  static http_answer_request of(const mg_connection* conn);
};

class http_answer {
 public:
  // `status`: code and reason as the status line shows them ("404 Not Found").
  explicit http_answer(std::string status);

  // Appends the line "name: value".
  http_answer& header(std::string_view name, std::string_view value);
  // The request's CORS lines here: "Vary: Origin" and, for an allowed "Origin", the
  // allow-origin and credentials lines (plus the private-network line when asked).
  http_answer& cors();
  // As cors(); an allowed origin is also offered `methods` and OPTIONS (sorted),
  // the token header and a day's caching of the preflight.
  http_answer& cors_preflight(const std::vector<std::string>& methods);
  // The Content-Length line here; without this call it ends the header lines.
  http_answer& content_length_here();

  // The head announcing body.size() bytes, then the body unless the request is HEAD.
  void send(mg_connection* conn, std::string_view body = {}) const;
  // The head alone, announcing `length` bytes; none: no Content-Length line. The
  // caller writes the body (write_body leaves it out for HEAD).
  void send_head(mg_connection* conn, std::optional<std::int64_t> length) const;

  // The head's bytes for `request`, blank line included.
  std::string head(const http_answer_request& request, std::optional<std::int64_t> length) const;

 private:
  enum class part { line, cors, cors_preflight, content_length };
  struct item {
    part kind;
    std::string text;  // a whole line, or the preflight's methods
  };

  bool has_cors() const;

  std::string m_status;
  std::vector<item> m_items;
};

// True when the method is exactly "HEAD".
bool is_head_request(const mg_request_info* request);

// Writes an answer's body, or nothing when the request is a HEAD request. Returns
// `size` once all of it went out (also for HEAD), else the negated error number
// (-EIO when the server gives none). A failed write is not retried; a timed-out
// one only as `patience` allows (none: never).
int write_body(mg_connection* conn, const void* data, std::size_t size,
               const write_patience* patience = nullptr);
int write_body(mg_connection* conn, std::string_view data);

// One chunk of a chunked body: "<hex length>\r\n", the data, "\r\n". Returns `size`
// once all of it went out (also for a HEAD request, which gets nothing), else the
// negated error number (-EIO when the server gives none). A failed write is never
// retried, as the client is gone; a timed-out one only as `patience` allows.
int write_chunk(mg_connection* conn, const void* data, std::size_t size,
                const write_patience* patience = nullptr);
// The last chunk "0\r\n\r\n"; nothing for a HEAD request. False when it failed.
bool end_chunks(mg_connection* conn, const write_patience* patience = nullptr);

// A complete 403 answer with the CORS lines and no body.
void send_forbidden(mg_connection* conn);

// A complete 200 answer to a CORS preflight; `methods` are offered (with OPTIONS)
// only to an allowed origin.
void send_preflight_response(mg_connection* conn, const std::vector<std::string>& methods);

// The allowed CORS origins, in the order they are compared.
const std::vector<std::string>& allowed_origins();
// True when `origin` is one of them, byte for byte.
bool is_allowed_origin(std::string_view origin);

}  // namespace pelmo::serving
