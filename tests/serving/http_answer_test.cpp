/*
 * Checks how http_answer renders and sends an answer head. The first test builds answers with the
 * chained header, cors, cors_preflight and content_length_here calls, and compares the exact text
 * head() renders for a given request and body length. The second puts a writing handler on a real
 * server, asks over loopback with GET and HEAD, and compares the raw bytes that come back.
 */
#include "serving/http_answer.hpp"

#include <functional>
#include <optional>
#include <string>

#include <civetweb.h>
#include <gtest/gtest.h>

#include "serving/http_handler.hpp"
#include "serving/http_server.hpp"
#include "tests/support/http_client.hpp"

namespace pelmo::serving {

namespace {

// The one origin the cases treat as allowed; cors_allowed is the exact block of lines an answer
// carries for it.
const char allowed[] = "http://127.0.0.1:38565";
const char cors_allowed[] =
    "Vary: Origin\r\n"
    "Access-Control-Allow-Origin: http://127.0.0.1:38565\r\n"
    "Access-Control-Allow-Credentials: true\r\n";

// build makes a fresh answer for each case. request is filled positionally: origin, then the
// private-network request, then the HEAD flag. length is the body length handed to head(), and
// nullopt means no Content-Length line at all.
struct head_case {
  const char* name;
  std::function<http_answer()> build;
  http_answer_request request;
  std::optional<std::int64_t> length;
  std::string expected;
};

// Without content_length_here the Content-Length line comes after every header; with it, the line
// sits where the call was made. Example: header A, content_length_here, header B gives A,
// Content-Length, B.
TEST(HttpAnswer, HeadLines) {
  const head_case cases[] = {
      {"status and length only",
       [] { return http_answer("404 Not Found"); },
       {},
       0,
       "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
      {"headers in order, length last",
       [] { return http_answer("200 OK").header("Content-Type", "text/plain").header("X-A", "1"); },
       {},
       12,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-A: 1\r\nContent-Length: 12\r\n\r\n"},
      {"length placed",
       [] { return http_answer("200 OK").header("A", "1").content_length_here().header("B", "2"); },
       {},
       5,
       "HTTP/1.1 200 OK\r\nA: 1\r\nContent-Length: 5\r\nB: 2\r\n\r\n"},
      {"no length announced",
       [] { return http_answer("200 OK").content_length_here(); },
       {},
       std::nullopt,
       "HTTP/1.1 200 OK\r\n\r\n"},
      {"cors without origin",
       [] { return http_answer("403 Forbidden").cors(); },
       {},
       0,
       "HTTP/1.1 403 Forbidden\r\nVary: Origin\r\nContent-Length: 0\r\n\r\n"},
      {"cors, allowed origin",
       [] { return http_answer("403 Forbidden").cors(); },
       {allowed},
       0,
       std::string("HTTP/1.1 403 Forbidden\r\n") + cors_allowed + "Content-Length: 0\r\n\r\n"},
      {"cors, allowed origin asking for the private network",
       [] { return http_answer("200 OK").cors().header("X", "y"); },
       {allowed, true},
       0,
       std::string("HTTP/1.1 200 OK\r\n") + cors_allowed +
           "Access-Control-Allow-Private-Network: true\r\nX: y\r\nContent-Length: 0\r\n\r\n"},
      {"cors, foreign origin asking for the private network",
       [] { return http_answer("200 OK").cors(); },
       {"https://evil.example", true},
       0,
       "HTTP/1.1 200 OK\r\nVary: Origin\r\nContent-Length: 0\r\n\r\n"},
      {"cors, origin in other case",
       [] { return http_answer("200 OK").cors(); },
       {"HTTP://127.0.0.1:38565"},
       0,
       "HTTP/1.1 200 OK\r\nVary: Origin\r\nContent-Length: 0\r\n\r\n"},
      {"no cors lines unless asked",
       [] { return http_answer("200 OK"); },
       {allowed, true},
       0,
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
      {"preflight, allowed origin",
       [] {
         // The list holds a duplicate and no OPTIONS. The expected line is sorted, deduplicated
         // and has OPTIONS added, so PUT, GET, PUT becomes GET, OPTIONS, PUT. The preflight lines
         // follow the Content-Length line because content_length_here came first.
         return http_answer("200 OK").content_length_here().cors_preflight({"PUT", "GET", "PUT"});
       },
       {allowed},
       0,
       std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n") + cors_allowed +
           "Access-Control-Allow-Methods: GET, OPTIONS, PUT\r\n"
           "Access-Control-Allow-Headers: Content-Type, X-Kavri-Token\r\n"
           "Access-Control-Max-Age: 86400\r\n\r\n"},
      {"preflight, foreign origin",
       [] { return http_answer("200 OK").content_length_here().cors_preflight({"GET"}); },
       {"https://evil.example"},
       0,
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nVary: Origin\r\n\r\n"},
      {"a HEAD request gets the same head",
       [] { return http_answer("200 OK").cors(); },
       {"", false, true},
       7,
       "HTTP/1.1 200 OK\r\nVary: Origin\r\nContent-Length: 7\r\n\r\n"},
  };
  // A new answer is built for each case, so no header carries over from one case into the next.
  for (const head_case& c : cases) {
    EXPECT_EQ(c.build().head(c.request, c.length), c.expected) << c.name;
  }
}

// Answers every request through the writer: "/whole" with send(), "/parts" with
// send_head() and two write_body() calls.
struct answering_handler : http_handler {
  // Writes its answer whatever the method; the HEAD cases below show the writer drops the body
  // bytes on its own.
  bool handle_http(mg_connection* conn, const mg_request_info* request) override {
    const std::string path = request->local_uri;
    if (path == "/whole") {
      http_answer("200 OK").cors().header("Content-Type", "text/plain").send(conn, "hello");
    } else {
      // Announces 10 bytes up front, matching the two five-byte write_body calls that follow.
      http_answer("200 OK").content_length_here().cors().send_head(conn, 10);
      write_body(conn, "hello");
      write_body(conn, "world");
    }
    return true;
  }
};

// Starts on port 0, so the kernel chooses the ports and ports().front() is the first of them.
TEST(HttpAnswer, SentOverLoopbackWithoutBodyForHead) {
  answering_handler handler;
  http_server server;
  server.add_handler(&handler);
  server.start(0, std::nullopt, 2);
  ASSERT_TRUE(server.is_running());
  const int port = server.ports().front();

  struct sent_case {
    const char* method;
    const char* target;
    std::string raw;
  };
  // In the whole answer Content-Length comes last, since content_length_here is not called there.
  const std::string whole_head = std::string("HTTP/1.1 200 OK\r\n") + cors_allowed +
                                 "Content-Type: text/plain\r\nContent-Length: 5\r\n\r\n";
  // In the parts answer Content-Length comes straight after the status line, before the CORS
  // block, because content_length_here precedes cors().
  const std::string parts_head =
      std::string("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n") + cors_allowed + "\r\n";
  const sent_case cases[] = {
      {"GET", "/whole", whole_head + "hello"},
      {"HEAD", "/whole", whole_head},
      {"GET", "/parts", parts_head + "helloworld"},
      {"HEAD", "/parts", parts_head},
  };
  for (const sent_case& c : cases) {
    // The allowed Origin header is what makes the CORS lines appear in both expected heads.
    const http_response r = http_request(port, c.method, c.target, {{"Origin", allowed}});
    EXPECT_EQ(r.raw, c.raw) << c.method << ' ' << c.target;
  }
  // Stopped explicitly because the server is a local that the test outlives.
  server.stop();
}

}  // namespace

}  // namespace pelmo::serving
