#pragma once
// A scriptable HTTP/1.1 server on 127.0.0.1:0 (plain, or TLS with a certificate
// from test_certificates) for tests of outgoing requests. Each connection carries
// one request: the server reads it (head and "Content-Length" body), records it,
// asks the responder what to do and plays that script: byte strings written after
// pauses, then the connection is closed (or held open until the server stops).
// A silent server accepts connections and never reads or writes (nor takes part
// in a TLS hand-shake). Runs its own threads; the accessors may be called from
// any thread; destruction stops and joins everything.
//
//   local_http_server server([](const recorded_request& r) {
//     return scripted_answer::reply(200, "hello");
//   });
//   ... get(server.url("/path")) ...
//   EXPECT_EQ(server.requests().at(0).method, "GET");
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/http_client.hpp"
#include "tests/support/loopback_listener.hpp"

struct recorded_request {
  std::string method;
  std::string target;
  http_header_list headers;  // in the order received
  std::string head;          // request line and headers as received, blank line included
  std::string body;
  std::string server_name;  // TLS server name (SNI) the client sent, empty when none

  std::optional<std::string> header(std::string_view name) const;
};

struct scripted_answer {
  struct step {
    std::chrono::milliseconds pause{0};
    std::string bytes;
  };
  std::vector<step> steps;
  bool hold_open = false;     // keep the connection open after the last step
  bool abrupt_close = false;  // TLS: close without a close_notify

  // A whole answer: status line, the headers, "Content-Length", body.
  static scripted_answer reply(int status, const std::string& body,
                               const http_header_list& headers = {});
  // Exactly these bytes.
  static scripted_answer raw(std::string bytes);
  // A redirect with a "Location" line (none when `location` is empty).
  static scripted_answer redirect(int status, const std::string& location);
};

class local_http_server {
 public:
  using responder = std::function<scripted_answer(const recorded_request&)>;
  struct tls_files {
    std::string certificate;  // PEM paths
    std::string key;
  };

  explicit local_http_server(responder respond, std::optional<tls_files> tls = std::nullopt);
  // Accepts and never answers.
  static std::unique_ptr<local_http_server> silent(std::optional<tls_files> tls = std::nullopt);
  ~local_http_server();

  int port() const { return m_listener->port(); }
  // "http://127.0.0.1:<port><path>" (https with TLS).
  std::string url(const std::string& path = "/") const;
  std::vector<recorded_request> requests() const;
  std::size_t request_count() const;
  int connection_count() const { return m_listener->accepted(); }
  // Waits until every connection accepted so far has been read: its request
  // recorded, or ended without one. False when the time-out passed first.
  bool wait_until_read(std::chrono::milliseconds timeout) const;
  // Waits until `count` requests have arrived; false when the time-out passed first.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct state;
  void serve(int fd);

  std::shared_ptr<state> m_state;
  std::unique_ptr<loopback_listener> m_listener;
};
