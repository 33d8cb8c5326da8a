/*
 * Serves each connection the listener accepts through serve(). It reads one request head and its
 * Content-Length body, over TLS when a context was loaded, then records the request, asks the
 * responder for a script and writes that script's steps. The shared state holds the responder, the
 * TLS context, the recorded requests and a count of connections read. Its mutex and condition
 * variable let requests(), wait_until_read() and wait_for_requests() see what the serving threads
 * add.
 */
#include "tests/support/local_http_server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>

#include <openssl/ssl.h>

#include "session/ascii.hpp"

namespace {

// Unlisted statuses get the word "Status", so reply(500, "") starts with "HTTP/1.1 500 Status".
std::string reason_for(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 404:
      return "Not Found";
    case 407:
      return "Proxy Authentication Required";
    default:
      return "Status";
  }
}

// One accepted connection, plain or TLS.
class connection_io {
 public:
  // Goes through SSL when ssl is non-null, otherwise straight to the socket; it neither frees ssl
  // nor closes fd.
  connection_io(int fd, SSL* ssl) : m_fd(fd), m_ssl(ssl) {}

  // Bytes read, 0 at end of stream or on error.
  int read(char* buffer, int size) {
    // Negative results become 0, so callers treat an error like end of stream.
    if (m_ssl) return std::max(SSL_read(m_ssl, buffer, size), 0);
    const auto n = ::recv(m_fd, buffer, static_cast<std::size_t>(size), 0);
    return n > 0 ? static_cast<int>(n) : 0;
  }

  // Loops because one write may take only part of the bytes, and returns false at the first write
  // that takes nothing. MSG_NOSIGNAL turns a closed peer into an error return instead of a signal.
  bool write_all(const std::string& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
      int n = 0;
      if (m_ssl) {
        n = SSL_write(m_ssl, bytes.data() + at, static_cast<int>(bytes.size() - at));
      } else {
        const auto sent = ::send(m_fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        n = sent > 0 ? static_cast<int>(sent) : 0;
      }
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  int m_fd;
  SSL* m_ssl;
};

// Splits the request line at its first two spaces: "GET /a?b HTTP/1.1" gives "GET" and "/a?b", and
// fewer than two spaces gives false. Header lines are read up to the first empty line. Lines
// without a colon are dropped, and only the spaces before a value are removed.
bool parse_head(const std::string& head, recorded_request& request) {
  const auto line_end = head.find("\r\n");
  const std::string line = head.substr(0, line_end);
  const auto first = line.find(' ');
  const auto second = line.find(' ', first + 1);
  if (first == std::string::npos || second == std::string::npos) return false;
  request.method = line.substr(0, first);
  request.target = line.substr(first + 1, second - first - 1);
  std::size_t at = line_end + 2;
  while (at < head.size()) {
    const auto next = head.find("\r\n", at);
    if (next == std::string::npos || next == at) break;
    const std::string field = head.substr(at, next - at);
    const auto colon = field.find(':');
    if (colon != std::string::npos) {
      std::string value = field.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      request.headers.emplace_back(field.substr(0, colon), value);
    }
    at = next + 2;
  }
  return true;
}

}  // namespace

// Returns the first header in received order whose name equals_nocase matches, so later duplicates
// are never returned.
std::optional<std::string> recorded_request::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (pelmo::session::equals_nocase(key, name)) return value;
  return std::nullopt;
}

// Given headers keep their order, and a Content-Length taken from the body size always comes last:
// reply(200, "hello") gives "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello".
scripted_answer scripted_answer::reply(int status, const std::string& body,
                                       const http_header_list& headers) {
  std::string bytes = "HTTP/1.1 " + std::to_string(status) + " " + reason_for(status) + "\r\n";
  for (const auto& [name, value] : headers) bytes += name + ": " + value + "\r\n";
  bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return raw(std::move(bytes));
}

scripted_answer scripted_answer::raw(std::string bytes) {
  scripted_answer answer;
  answer.steps.push_back({std::chrono::milliseconds(0), std::move(bytes)});
  return answer;
}

scripted_answer scripted_answer::redirect(int status, const std::string& location) {
  http_header_list headers;
  if (!location.empty()) headers.emplace_back("Location", location);
  return reply(status, "", headers);
}

struct local_http_server::state {
  responder respond;
  SSL_CTX* tls = nullptr;
  std::atomic<bool> silent{false};
  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  std::vector<recorded_request> requests;
  int read = 0;  // connections whose request was recorded or that ended without one

  // Freeing the context here also covers a constructor that throws after SSL_CTX_new, since
  // m_state is already built by then.
  ~state() {
    if (tls) SSL_CTX_free(tls);
  }
};

local_http_server::local_http_server(responder respond, std::optional<tls_files> tls)
    : m_state(std::make_shared<state>()) {
  m_state->respond = std::move(respond);
  if (tls) {
    m_state->tls = SSL_CTX_new(TLS_server_method());
    if (!m_state->tls ||
        SSL_CTX_use_certificate_chain_file(m_state->tls, tls->certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(m_state->tls, tls->key.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("cannot load the test server's certificate");
  }
  // The listener is created only after the state is complete, because its callback runs serve().
  m_listener = std::make_unique<loopback_listener>([this](int fd) { serve(fd); });
}

std::unique_ptr<local_http_server> local_http_server::silent(std::optional<tls_files> tls) {
  auto server = std::make_unique<local_http_server>(nullptr, std::move(tls));
  server->m_state->silent = true;
  return server;
}

local_http_server::~local_http_server() { m_listener->stop(); }

std::string local_http_server::url(const std::string& path) const {
  return std::string(m_state->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) +
         path;
}

std::vector<recorded_request> local_http_server::requests() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->requests;
}

std::size_t local_http_server::request_count() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->requests.size();
}

// Returns true at once when nothing has been accepted yet, since 0 >= 0.
bool local_http_server::wait_until_read(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(m_state->mutex);
  return m_state->arrived.wait_for(lock, timeout,
                                   [&] { return m_state->read >= m_listener->accepted(); });
}

bool local_http_server::wait_for_requests(std::size_t count,
                                          std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(m_state->mutex);
  return m_state->arrived.wait_for(lock, timeout,
                                   [&] { return m_state->requests.size() >= count; });
}

void local_http_server::serve(int fd) {
  // Counts this connection as read once, when its request is recorded or when it
  // ends without one.
  bool counted = false;
  // Adds the request, if there is one, and bumps read under the mutex, then notifies after the
  // lock is released. The counted flag stops the guard below from counting the connection a second
  // time.
  const auto count_read = [&](recorded_request* request) {
    if (counted) return;
    counted = true;
    {
      std::lock_guard<std::mutex> lock(m_state->mutex);
      if (request) m_state->requests.push_back(*request);
      ++m_state->read;
    }
    m_state->arrived.notify_all();
  };
  // Runs count_read(nullptr) on every return, so a failed hand-shake, an early close or a bad head
  // still counts for wait_until_read().
  struct at_exit {
    std::function<void()> run;
    ~at_exit() { run(); }
  } count_when_ended{[&] { count_read(nullptr); }};

  if (m_state->silent) {
    // The connection is never read or written; it stays parked while pause() returns true.
    while (m_listener->pause(std::chrono::hours(1))) {
    }
    return;
  }

  SSL* ssl = nullptr;
  recorded_request request;
  if (m_state->tls) {
    ssl = SSL_new(m_state->tls);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      return;
    }
    if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name))
      request.server_name = name;
  }
  connection_io io(fd, ssl);
  // Sends close_notify only when asked, then frees the SSL object; the socket itself is left
  // alone.
  const auto done = [&](bool close_notify) {
    if (ssl) {
      if (close_notify) SSL_shutdown(ssl);
      SSL_free(ssl);
    }
  };

  std::string data;
  char buffer[16384];
  std::size_t head_end = std::string::npos;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    const int n = io.read(buffer, sizeof(buffer));
    // Gives up at end of stream or once the head passes 1 MiB without a blank line. The size is
    // checked before appending, so the buffer can overshoot by one read.
    if (n <= 0 || data.size() > (1u << 20)) return done(false);
    data.append(buffer, static_cast<std::size_t>(n));
  }
  request.head = data.substr(0, head_end + 4);
  if (!parse_head(request.head, request)) return done(false);
  // A missing or non-numeric Content-Length counts as 0, so no body is awaited.
  const std::size_t length =
      std::strtoul(request.header("Content-Length").value_or("0").c_str(), nullptr, 10);
  // Bytes read past the head start the body. Any bytes beyond length that arrived in the same read
  // stay in it.
  request.body = data.substr(head_end + 4);
  while (request.body.size() < length) {
    const int n = io.read(buffer, sizeof(buffer));
    if (n <= 0) return done(false);
    request.body.append(buffer, static_cast<std::size_t>(n));
  }

  // Without a responder, every request gets a 404 with an empty body.
  scripted_answer answer =
      m_state->respond ? m_state->respond(request) : scripted_answer::reply(404, "");
  // The request is recorded before the answer is written, so waiters see it even while the script
  // pauses or holds the connection.
  count_read(&request);

  for (const auto& step : answer.steps) {
    // False from pause() or a failed write ends the connection without close_notify.
    if (step.pause.count() > 0 && !m_listener->pause(step.pause)) return done(false);
    if (!io.write_all(step.bytes)) return done(false);
  }
  if (answer.hold_open)
    while (m_listener->pause(std::chrono::hours(1))) {
    }
  // With abrupt_close, a TLS peer sees the stream end without close_notify.
  done(!answer.abrupt_close);
}
