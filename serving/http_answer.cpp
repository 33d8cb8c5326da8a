/*
 * Builds a response head from an ordered list of items: literal lines, CORS markers and a
 * Content-Length marker. The CORS and length lines are only filled in when head() renders the list
 * against the request's details. send() and send_head() write that head through civetweb. The body
 * writers loop until every byte is out. A reader_pause decides whether a write the server timed
 * out is tried again.
 */
#include "serving/http_answer.hpp"

#include <errno.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <utility>

#include <civetweb.h>

#include "serving/http_server.hpp"
#include "serving/reader_pause.hpp"

namespace pelmo::serving {

namespace {

// Bodies up to 64 KiB are appended to the head and sent in the same mg_write.
constexpr std::size_t one_write_body_limit = 64 * 1024;

void write_all(mg_connection* conn, std::string_view bytes) {
  // The mg_write result is not checked here; the empty check skips a zero-length write.
  if (!bytes.empty()) mg_write(conn, bytes.data(), bytes.size());
}

void append_line(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).append("\r\n");
}

// True when the origin is allowed (and its lines were appended).
bool append_cors_lines(std::string& out, const http_answer_request& request) {
  // Written for every request, allowed or not, so a cache keeps answers for different origins
  // apart.
  append_line(out, "Vary", "Origin");
  if (!is_allowed_origin(request.origin)) return false;
  append_line(out, "Access-Control-Allow-Origin", request.origin);
  append_line(out, "Access-Control-Allow-Credentials", "true");
  if (request.private_network) append_line(out, "Access-Control-Allow-Private-Network", "true");
  return true;
}

void append_preflight_lines(std::string& out, std::string_view methods) {
  append_line(out, "Access-Control-Allow-Methods", methods);
  append_line(out, "Access-Control-Allow-Headers", "Content-Type, X-Kavri-Token");
  append_line(out, "Access-Control-Max-Age", "86400");
}

}  // namespace

http_answer_request http_answer_request::of(const mg_connection* conn) {
  http_answer_request request;
  if (const char* origin = mg_get_header(conn, "Origin")) request.origin = origin;
  request.private_network =
      mg_get_header(conn, "Access-Control-Request-Private-Network") != nullptr;
  request.head = is_head_request(mg_get_request_info(conn));
  return request;
}

http_answer::http_answer(std::string status) : m_status(std::move(status)) {}

http_answer& http_answer::header(std::string_view name, std::string_view value) {
  std::string line;
  append_line(line, name, value);
  m_items.push_back({part::line, std::move(line)});
  return *this;
}

http_answer& http_answer::cors() {
  m_items.push_back({part::cors, {}});
  return *this;
}

http_answer& http_answer::cors_preflight(const std::vector<std::string>& methods) {
  // The set sorts and removes duplicates; for example {"POST", "GET", "GET"} joins to "GET,
  // OPTIONS, POST".
  std::set<std::string> names(methods.begin(), methods.end());
  names.insert("OPTIONS");
  std::string joined;
  for (const std::string& name : names) {
    if (!joined.empty()) joined += ", ";
    joined += name;
  }
  m_items.push_back({part::cors_preflight, std::move(joined)});
  return *this;
}

http_answer& http_answer::content_length_here() {
  m_items.push_back({part::content_length, {}});
  return *this;
}

bool http_answer::has_cors() const {
  for (const item& i : m_items) {
    if (i.kind == part::cors || i.kind == part::cors_preflight) return true;
  }
  return false;
}

std::string http_answer::head(const http_answer_request& request,
                              std::optional<std::int64_t> length) const {
  std::string out = "HTTP/1.1 " + m_status + "\r\n";
  // Used at each content_length item, or once after all lines when there is none; with no length
  // it adds nothing.
  const auto append_length = [&] {
    if (length) append_line(out, "Content-Length", std::to_string(*length));
  };
  bool length_placed = false;
  for (const item& i : m_items) {
    switch (i.kind) {
      case part::line:
        out += i.text;
        break;
      case part::cors:
        append_cors_lines(out, request);
        break;
      case part::cors_preflight:
        // The preflight lines follow only when the origin passed the check, so a rejected origin
        // gets just "Vary: Origin".
        if (append_cors_lines(out, request)) append_preflight_lines(out, i.text);
        break;
      case part::content_length:
        append_length();
        length_placed = true;
        break;
    }
  }
  if (!length_placed) append_length();
  out += "\r\n";
  return out;
}

void http_answer::send(mg_connection* conn, std::string_view body) const {
  // Only what the answer uses is read from the request: civetweb also hands over
  // connections whose request it could not parse.
  http_answer_request request;
  // A default request has an empty origin and head false. So an answer with no CORS items and no
  // body reads nothing from the connection.
  if (has_cors() || !body.empty()) request = http_answer_request::of(conn);
  // The length announced is the body's, also for HEAD, so a HEAD head matches the GET head.
  std::string bytes = head(request, static_cast<std::int64_t>(body.size()));
  if (request.head) body = {};
  // A small answer goes out in one write: a second one is a second segment the
  // client waits for. A large body is not copied.
  if (body.size() <= one_write_body_limit) {
    bytes.append(body);
    body = {};
  }
  // The head, holding a small body too; a large body follows in its own write.
  write_all(conn, bytes);
  write_all(conn, body);
}

void http_answer::send_head(mg_connection* conn, std::optional<std::int64_t> length) const {
  http_answer_request request;
  if (has_cors()) request = http_answer_request::of(conn);
  write_all(conn, head(request, length));
}

bool is_head_request(const mg_request_info* request) {
  return request != nullptr && request->request_method != nullptr &&
         std::strcmp(request->request_method, "HEAD") == 0;
}

namespace {

// Every byte or the negated error number.
int write_fully(mg_connection* conn, const char* data, std::size_t size,
                const write_patience* patience) {
  // The server hands back a write that sent part of its bytes once a send has
  // made no progress for its whole write time-out.
  constexpr auto time_out = std::chrono::milliseconds(http_server::request_timeout_ms);
  // The pause is told before each attempt (trying), asked whether to retry after a stall
  // (try_again) and told when bytes flow again (resumed).
  reader_pause pause(conn, patience);
  std::size_t written = 0;
  while (written < size) {
    pause.trying();
    errno = 0;
    const auto tried = std::chrono::steady_clock::now();
    const int n = mg_write(conn, data + written, size - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      const auto now = std::chrono::steady_clock::now();
      // Part went, then nothing for the time-out: the reader stopped by then.
      if (written < size && now - tried >= time_out && pause.try_again(now - time_out)) continue;
      // Otherwise the client still reads: the rest goes on.
      pause.resumed();
      continue;
    }
    // errno is taken at once, before any other call can change it.
    const int error = errno;
    // The server's write time-out leaves EAGAIN: the client stopped reading.
    if (n < 0 && error == EAGAIN && pause.try_again(tried)) continue;
    // A zero return, an unset errno or an EAGAIN with no retry left all become -EIO; any other
    // error is passed back negated, for example EPIPE as -EPIPE.
    return error != 0 && error != EAGAIN ? -error : -EIO;
  }
  return 0;
}

}  // namespace

int write_body(mg_connection* conn, const void* data, std::size_t size,
               const write_patience* patience) {
  // HEAD and empty writes report the full size as written, so callers treat them as success.
  if (size == 0 || is_head_request(mg_get_request_info(conn))) return static_cast<int>(size);
  const int r = write_fully(conn, static_cast<const char*>(data), size, patience);
  return r == 0 ? static_cast<int>(size) : r;
}

int write_body(mg_connection* conn, std::string_view data) {
  return write_body(conn, data.data(), data.size());
}

int write_chunk(mg_connection* conn, const void* data, std::size_t size,
                const write_patience* patience) {
  if (size == 0 || is_head_request(mg_get_request_info(conn))) return static_cast<int>(size);
  char line[24];
  // The hex length line, for example 4096 gives "1000\r\n". Sixteen hex digits, CRLF and the NUL
  // fit the 24 bytes.
  const int length = std::snprintf(line, sizeof line, "%zX\r\n", size);
  int r = write_fully(conn, line, static_cast<std::size_t>(length), patience);
  // Each part is written only if the one before went out; a failure stops mid-chunk and returns
  // its error.
  if (r == 0) r = write_fully(conn, static_cast<const char*>(data), size, patience);
  if (r == 0) r = write_fully(conn, "\r\n", 2, patience);
  return r == 0 ? static_cast<int>(size) : r;
}

bool end_chunks(mg_connection* conn, const write_patience* patience) {
  if (is_head_request(mg_get_request_info(conn))) return true;
  return write_fully(conn, "0\r\n\r\n", 5, patience) == 0;
}

// With no body the head carries "Content-Length: 0".
void send_forbidden(mg_connection* conn) { http_answer("403 Forbidden").cors().send(conn); }

void send_preflight_response(mg_connection* conn, const std::vector<std::string>& methods) {
  // The Content-Length line goes before the CORS and preflight lines.
  http_answer("200 OK").content_length_here().cors_preflight(methods).send(conn);
}

const std::vector<std::string>& allowed_origins() {
  static const std::vector<std::string> origins = {
      "https://pelmora.example",
      "https://www.pelmora.example",
      "https://app.pelmora.example",
      "https://app-staging.pelmora.example",
      "https://app-dev.pelmora.example",
      "https://web.pelmora.example",
      "http://127.0.0.1:19575",
      "http://127.0.0.1:38565",
      "https://web-staging.pelmora.example",
      "https://web-dev.pelmora.example",
      "https://client.pelmora.example",
      "https://client-staging.pelmora.example",
      "https://client-dev.pelmora.example",
      "https://video.pelmora.example",
      "https://beta.pelmora.example",
  };
  return origins;
}

bool is_allowed_origin(std::string_view origin) {
  const auto& origins = allowed_origins();
  // An empty origin never matches, whatever the list holds.
  return !origin.empty() && std::find(origins.begin(), origins.end(), origin) != origins.end();
}

}  // namespace pelmo::serving
