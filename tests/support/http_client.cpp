/*
 * A small HTTP/1.1 client over plain loopback sockets for tests. request_text writes the request,
 * exchange sends it on a fresh loopback_connection and reads until the answer is complete, and
 * parse_http_response splits the raw bytes into status line, headers and body. loopback_connection
 * also offers lower-level reads for tests that pace, drain or watch a connection. Every read waits
 * with poll up to a deadline, so a silent server ends the read instead of blocking it.
 */
#include "tests/support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "session/ascii.hpp"
#include "tests/support/wait_scale.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

// Strips spaces and tabs at both ends; an all-blank value becomes empty.
std::string trim(std::string_view text) {
  auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

// Joins the data of chunked transfer coding: each size line is hex, its data follows, and the CRLF
// after the data is skipped. For "5\r\nhello\r\n0\r\n\r\n" the result is "hello". It stops at a
// zero-size chunk or at a size line with no CRLF, and strtoul stops at the first non-hex
// character, so chunk extensions are ignored.
std::string dechunk(std::string_view data) {
  std::string out;
  std::size_t at = 0;
  while (at < data.size()) {
    auto line_end = data.find("\r\n", at);
    if (line_end == std::string_view::npos) break;
    std::size_t size =
        std::strtoul(std::string(data.substr(at, line_end - at)).c_str(), nullptr, 16);
    at = line_end + 2;
    if (size == 0) break;
    // substr clips at the end of the data, so a truncated chunk gives what arrived.
    out.append(data.substr(at, size));
    at += size + 2;
  }
  return out;
}

}  // namespace

// Names match without regard to case, and the first of several headers with the same name wins.
std::optional<std::string> http_response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (pelmo::session::equals_nocase(key, name)) return value;
  }
  return std::nullopt;
}

int http_response::header_count(std::string_view name) const {
  return static_cast<int>(std::count_if(headers.begin(), headers.end(), [&](const auto& h) {
    return pelmo::session::equals_nocase(h.first, name);
  }));
}

// Gives each header line as it stands in `raw`, without the status line; empty when there is no
// blank line or there are no headers.
std::vector<std::string> http_response::header_lines() const {
  std::vector<std::string> lines;
  auto end = raw.find("\r\n\r\n");
  auto first = raw.find("\r\n");
  if (end == std::string::npos || first == end) return lines;
  std::size_t at = first + 2;
  // The last header line ends at `end`, so `at` reaches end + 2 right after it and the loop stops
  // before the blank line.
  while (at < end + 2) {
    auto next = raw.find("\r\n", at);
    lines.push_back(raw.substr(at, next - at));
    at = next + 2;
  }
  return lines;
}

http_response parse_http_response(const std::string& raw) {
  http_response response;
  response.raw = raw;
  auto head_end = raw.find("\r\n\r\n");
  // Without a complete head only `raw` is set, and the other fields keep their defaults.
  if (head_end == std::string::npos) return response;
  auto line_end = raw.find("\r\n");
  response.status_line = raw.substr(0, line_end);
  // "HTTP/1.1 403 Forbidden (detail)"
  auto first_space = response.status_line.find(' ');
  if (first_space == std::string::npos) return response;
  response.version = response.status_line.substr(0, first_space);
  auto second_space = response.status_line.find(' ', first_space + 1);
  // atoi reads the digits after the first space and stops at the next one: "HTTP/1.1 403 Forbidden
  // (detail)" gives 403, and the reason keeps the rest, "Forbidden (detail)".
  response.status = std::atoi(response.status_line.substr(first_space + 1).c_str());
  if (second_space != std::string::npos)
    response.reason = response.status_line.substr(second_space + 1);

  std::size_t at = line_end + 2;
  while (at < head_end + 2) {
    auto next = raw.find("\r\n", at);
    std::string_view line(raw.data() + at, next - at);
    auto colon = line.find(':');
    // Lines without a colon are skipped; the value is trimmed, the name is not.
    if (colon != std::string_view::npos) {
      response.headers.emplace_back(std::string(line.substr(0, colon)),
                                    trim(line.substr(colon + 1)));
    }
    at = next + 2;
  }
  std::string_view body(raw.data() + head_end + 4, raw.size() - head_end - 4);
  auto encoding = response.header("Transfer-Encoding");
  // Only chunked coding is undone; any content coding stays in the body as sent.
  response.body = encoding && pelmo::session::equals_nocase(*encoding, "chunked")
                      ? dechunk(body)
                      : std::string(body);
  return response;
}

loopback_connection::loopback_connection(int port, int receive_buffer) {
  m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  // Before connecting, so that the window offered is small from the start.
  if (receive_buffer > 0)
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // errno is saved before close, which may change it.
    int error = errno;
    ::close(m_fd);
    m_fd = -1;
    throw std::runtime_error("connect to 127.0.0.1:" + std::to_string(port) + ": " +
                             std::strerror(error));
  }
}

loopback_connection::~loopback_connection() {
  if (m_fd >= 0) ::close(m_fd);
}

void loopback_connection::end_sending() { ::shutdown(m_fd, SHUT_WR); }

void loopback_connection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error here instead of SIGPIPE; partial
    // sends loop until every byte is out.
    ssize_t sent = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

std::string loopback_connection::receive(std::chrono::milliseconds timeout, std::size_t limit) {
  std::string buffer;
  receive_into(buffer, limit, timeout);
  return buffer;
}

std::size_t loopback_connection::receive_into(std::string& out, std::size_t limit,
                                              std::chrono::milliseconds timeout) {
  pollfd entry{m_fd, POLLIN, 0};
  // One poll and at most one recv: 0 comes back on timeout, end of stream and error alike, and
  // callers take it as the end.
  if (::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) return 0;
  const std::size_t had = out.size();
  // The string is grown to take the read in place and then cut back to what arrived, so earlier
  // content stays and nothing is copied.
  out.resize(had + limit);
  const ssize_t got = ::recv(m_fd, out.data() + had, limit, 0);
  out.resize(had + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
  return out.size() - had;
}

std::string loopback_connection::receive_until(std::string_view marker,
                                               std::chrono::milliseconds timeout) {
  return read_until(&marker, timeout);
}

std::string loopback_connection::receive_all(std::chrono::milliseconds timeout) {
  return read_until(nullptr, timeout);
}

std::string loopback_connection::read_until(const std::string_view* marker,
                                            std::chrono::milliseconds timeout) {
  const auto deadline = clock_type::now() + timeout;
  std::string data;
  // A null marker means reading on until the peer closes, the deadline passes or recv fails. The
  // marker is looked for in all the data so far, so one split across two reads is still found.
  while (marker == nullptr || data.find(*marker) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    if (left.count() <= 0) break;
    pollfd entry{m_fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
    // Bytes after the marker that came in the same read stay in the returned string.
    if (got <= 0) break;
    data.append(buffer, static_cast<std::size_t>(got));
  }
  return data;
}

std::size_t loopback_connection::drain(std::chrono::milliseconds timeout) {
  const auto deadline = clock_type::now() + timeout;
  // One 1 MiB buffer serves the whole call; the bytes are counted and thrown away.
  std::vector<char> buffer(1 << 20);
  std::size_t total = 0;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    if (left.count() <= 0) return total;
    pollfd entry{m_fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return total;
    const ssize_t got = ::recv(m_fd, buffer.data(), buffer.size(), 0);
    if (got <= 0) return total;
    total += static_cast<std::size_t>(got);
  }
}

bool loopback_connection::closed_by_peer(std::chrono::milliseconds timeout) {
  const auto deadline = clock_type::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    if (left.count() <= 0) return false;
    pollfd entry{m_fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
    // Data that still arrives is discarded; only end of stream or an error counts as closed, and
    // the timeout gives false.
    if (got <= 0) return true;  // end of stream or reset
  }
}

namespace {

// Sends `request` and reads its answer into `raw` (after what it holds).
void exchange(int port, std::string_view request, std::chrono::milliseconds timeout,
              std::string& raw) {
  // One deadline covers the whole exchange, scaled like the other test waits; the connection
  // closes when this function returns.
  const auto deadline = clock_type::now() + timeout * loopback::wait_scale;
  loopback_connection connection(port);
  connection.send(request);

  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
  };
  raw += connection.receive_until("\r\n\r\n", left());
  auto head_end = raw.find("\r\n\r\n");
  // Without a complete head in time nothing more is read, and the caller parses what there is.
  if (head_end != std::string::npos && request.substr(0, 5) == "HEAD ") {
    // Content-Length tells what a GET would carry: whatever else comes before the
    // close is a body the answer should not have.
    raw += connection.receive_all(left());
  } else if (head_end != std::string::npos) {
    // Only the head is parsed here, so the body bytes read so far are not copied.
    http_response head = parse_http_response(raw.substr(0, head_end + 4));
    auto length = head.header("Content-Length");
    auto encoding = head.header("Transfer-Encoding");
    bool chunked = encoding && pelmo::session::equals_nocase(*encoding, "chunked");
    if (length && !chunked) {
      // The answer is complete at head size plus Content-Length: with "\r\n\r\n" at 100 and a
      // length of 10, want is 104 + 10 = 114 bytes.
      const std::size_t want = head_end + 4 + std::strtoull(length->c_str(), nullptr, 10);
      // Reads of at most 64 KiB straight into the answer: a buffer the size of a
      // body of megabytes, made for every read, cost more than the transfer.
      constexpr std::size_t read_size = 64 * 1024;
      raw.reserve(want);
      while (raw.size() < want && left().count() > 0) {
        // A read that returns 0 means a timeout or a close, so a body shorter than announced ends
        // the loop instead of waiting on.
        if (connection.receive_into(raw, std::min(want - raw.size(), read_size), left()) == 0)
          break;
      }
    } else {
      // Chunked answers and answers without a length are read until the server closes or the
      // deadline passes.
      raw += connection.receive_all(left());
    }
  }
}

std::string request_text(int port, std::string_view method, std::string_view target,
                         const http_header_list& headers, std::string_view body) {
  auto given = [&](std::string_view name) {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& h) { return pelmo::session::equals_nocase(h.first, name); });
  };
  std::string request;
  request.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  // A caller's own Host, Content-Length or Connection header takes the place of the default and is
  // sent as given.
  if (!given("Host")) request += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  // POST and PUT always carry a length, "Content-Length: 0" for an empty body; other methods carry
  // one only when they have a body.
  if (!given("Content-Length") && (!body.empty() || method == "POST" || method == "PUT")) {
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  if (!given("Connection")) request += "Connection: close\r\n";
  request += "\r\n";
  request.append(body);
  return request;
}

}  // namespace

// The request bytes are sent exactly as given, with nothing added.
http_response http_send_raw(int port, std::string_view request, std::chrono::milliseconds timeout) {
  std::string raw;
  exchange(port, request, timeout, raw);
  return parse_http_response(raw);
}

http_response http_request(int port, std::string_view method, std::string_view target,
                           const http_header_list& headers, std::string_view body,
                           std::chrono::milliseconds timeout) {
  return http_send_raw(port, request_text(port, method, target, headers, body), timeout);
}

// `raw` receives the whole answer, head and body; the return value is the status, or 0 when no
// complete head arrived.
int http_get_into(std::string& raw, int port, std::string_view target,
                  const http_header_list& headers, std::chrono::milliseconds timeout) {
  raw.clear();
  exchange(port, request_text(port, "GET", target, headers, {}), timeout, raw);
  const std::size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return 0;
  // Only the head is parsed, so a large body left in `raw` is not copied again.
  return parse_http_response(raw.substr(0, head_end + 4)).status;
}
