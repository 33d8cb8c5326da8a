/*
 * Tests jsonrpc_call, which sends one JSON-RPC POST to a local HTTP server and reports one
 * outcome: a JSON result, a jsonrpc_error, or a transport error code. Calls run on a
 * network_thread's io_context, and call_and_wait turns the callback into a result the test can
 * wait for. The tests check the exact request bytes and the 16-bit id counter, how each kind of
 * answer is mapped, time-outs, refused connections, cancelling through the weak handle that call
 * returns, and a call dropped when its context is destroyed. interpret is also tested on its own,
 * with no network involved.
 */
#include "media/jsonrpc_call.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>
#include <libtorrent/error_code.hpp>

#include "tests/support/local_http_server.hpp"
#include "tests/support/network_thread.hpp"

namespace pelmo::media {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::ip::tcp::endpoint loopback_port(int port) {
  return {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)};
}

// Makes one call and waits for its outcome (the test fails when none comes).
jsonrpc_result call_and_wait(asio::io_context& ioc, int port, const std::string& method,
                             std::optional<nlohmann::json> params,
                             const jsonrpc_timeouts& timeouts = {}) {
  // The promise and counter are shared so the callback may outlive this frame; only the first
  // outcome is kept, so a second invocation cannot set the promise twice.
  auto done = std::make_shared<std::promise<jsonrpc_result>>();
  auto calls = std::make_shared<int>(0);
  jsonrpc_call::call(
      ioc, loopback_port(port), "/api/v2", method, std::move(params),
      [done, calls](const jsonrpc_result& r) {
        if ((*calls)++ == 0) done->set_value(r);
      },
      timeouts);
  auto future = done->get_future();
  if (future.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "no outcome";
    // Code 0 with "no outcome" is returned only after the test has already been marked failed.
    return jsonrpc_error{0, "no outcome"};
  }
  return future.get();
}

TEST(jsonrpc_call, sends_the_exact_request) {
  network_thread net;
  local_http_server server([](const recorded_request&) {
    return scripted_answer::reply(200, R"({"id":0,"jsonrpc":"2.0","result":true})");
  });
  struct request_case {
    std::optional<nlohmann::json> params;
    std::string body_after_id;
  };
  // Object keys come out sorted (contentItem before z); without params the key is left out
  // entirely.
  const request_case cases[] = {
      {nlohmann::json{{"z", 1}, {"contentItem", "/d/\xc3\xa9t\xc3\xa9.mkv"}},
       R"(,"jsonrpc":"2.0","method":"addNewWatchContentItem","params":{"contentItem":"/d/été.mkv","z":1}})"},
      {std::nullopt, R"(,"jsonrpc":"2.0","method":"addNewWatchContentItem"})"},
      // A file name that is not UTF-8 goes out with U+FFFD, not as an exception.
      {nlohmann::json{{"path", "/d/\xff.avi"}},
       R"(,"jsonrpc":"2.0","method":"addNewWatchContentItem","params":{"path":"/d/)"
       "\xef\xbf\xbd"
       R"(.avi"}})"},
  };
  for (const auto& c : cases) {
    // Taking an id uses one up, and the test expects the call to get the next one; the cast wraps
    // 65535 + 1 to 0.
    const std::uint16_t id = static_cast<std::uint16_t>(jsonrpc_call::take_call_id() + 1);
    const auto result =
        call_and_wait(net.context(), server.port(), "addNewWatchContentItem", c.params);
    ASSERT_TRUE(std::holds_alternative<nlohmann::json>(result));
    EXPECT_EQ(std::get<nlohmann::json>(result), true);

    const auto r = server.requests().back();
    const std::string body = "{\"id\":" + std::to_string(id) + c.body_after_id;
    EXPECT_EQ(r.body, body);
    // The head must match byte for byte, and Content-Length must equal the body's byte count.
    EXPECT_EQ(r.head,
              "POST /api/v2 HTTP/1.1\r\n"
              "Host: 127.0.0.1:" +
                  std::to_string(server.port()) +
                  "\r\n"
                  "User-Agent: Kavri/1.6.0.6605\r\n"
                  "Content-Type: application/json\r\n"
                  "Content-Length: " +
                  std::to_string(body.size()) +
                  "\r\n"
                  "Connection: close\r\n\r\n");
  }
  // One connection per call.
  EXPECT_EQ(server.connection_count(), 3);
}

TEST(jsonrpc_call, id_counter_is_sixteen_bits) {
  const std::uint16_t first = jsonrpc_call::take_call_id();
  // One id, then 65535 more, then one further: 65536 steps after the first, the counter is back at
  // the same value.
  for (int i = 0; i < 65535; ++i) jsonrpc_call::take_call_id();
  EXPECT_EQ(jsonrpc_call::take_call_id(), first);
}

// How each kind of answer reaches the callback.
TEST(jsonrpc_call, answers) {
  network_thread net;
  struct answer_case {
    const char* name;
    scripted_answer answer;
    std::variant<nlohmann::json, jsonrpc_error, boost::system::error_code> expected;
  };
  // With hold_open the server sends its bytes and keeps the connection open, so only a time-out or
  // the size limit can end the call.
  auto hold = [](std::string bytes) {
    auto a = scripted_answer::raw(std::move(bytes));
    a.hold_open = true;
    return a;
  };
  const boost::system::error_code timed_out = lt::errors::timed_out;
  const boost::system::error_code too_large =
      boost::system::errc::make_error_code(boost::system::errc::file_too_large);
  // An error object wins over result; a non-object error gives -1 "malformed error"; no result or
  // a non-object body gives -1 "no result"; an HTTP 404 gives code 404 whatever the body; a close
  // with no bytes gives eof; a short body, or a body with no length and no close, times out; a
  // body over the limit gives file_too_large, even when the chunked body never ends.
  const answer_case cases[] = {
      {"result", scripted_answer::reply(200, R"({"id":1,"jsonrpc":"2.0","result":{"ok":[1,2]}})"),
       nlohmann::json{{"ok", {1, 2}}}},
      {"error wins over result",
       scripted_answer::reply(
           200,
           R"({"error":{"code":-32601,"message":"Method not found"},"id":1,"jsonrpc":"2.0","result":1})"),
       jsonrpc_error{-32601, "Method not found"}},
      {"error without a code", scripted_answer::reply(200, R"({"error":"bad"})"),
       jsonrpc_error{-1, "malformed error"}},
      {"neither", scripted_answer::reply(200, R"({"id":1,"jsonrpc":"2.0"})"),
       jsonrpc_error{-1, "no result"}},
      {"not an object", scripted_answer::reply(200, "[1]"), jsonrpc_error{-1, "no result"}},
      {"not found", scripted_answer::reply(404, R"({"result":1})"),
       jsonrpc_error{404, "HTTP error"}},
      {"closed without an answer", scripted_answer::raw(""),
       boost::system::error_code(boost::asio::error::eof)},
      {"head and no body, never closed", hold("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n"),
       timed_out},
      {"body until a close that never comes", hold("HTTP/1.1 200 OK\r\n\r\n{\"result\":1}"),
       timed_out},
      {"oversized",
       scripted_answer::reply(200, std::string(jsonrpc_call::max_response_size + 1, ' ')),
       too_large},
      {"oversized chunks, never ended",
       hold("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n" +
            std::string(0x100000, ' ') + "\r\n10\r\n" + std::string(16, ' ') + "\r\n"),
       too_large},
  };
  const jsonrpc_timeouts quick{2000ms, 2000ms, 300ms};
  // An answer that never ends runs out whatever the limit: a short one will do.
  const jsonrpc_timeouts shortest{200ms, 200ms, 200ms};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    local_http_server server([&](const recorded_request&) { return c.answer; });
    // Only time-out cases use the 200 ms limits; the others get up to 2 seconds, so a slow answer
    // is not mistaken for a time-out.
    const bool runs_out = std::holds_alternative<boost::system::error_code>(c.expected) &&
                          std::get<boost::system::error_code>(c.expected) == timed_out;
    const auto result =
        call_and_wait(net.context(), server.port(), "m", std::nullopt, runs_out ? shortest : quick);
    if (std::holds_alternative<boost::system::error_code>(c.expected)) {
      ASSERT_TRUE(std::holds_alternative<boost::system::error_code>(result));
      EXPECT_EQ(std::get<boost::system::error_code>(result),
                std::get<boost::system::error_code>(c.expected));
    } else if (std::holds_alternative<jsonrpc_error>(c.expected)) {
      ASSERT_TRUE(std::holds_alternative<jsonrpc_error>(result));
      EXPECT_EQ(std::get<jsonrpc_error>(result).code, std::get<jsonrpc_error>(c.expected).code);
      EXPECT_EQ(std::get<jsonrpc_error>(result).message,
                std::get<jsonrpc_error>(c.expected).message);
    } else {
      ASSERT_TRUE(std::holds_alternative<nlohmann::json>(result));
      EXPECT_EQ(std::get<nlohmann::json>(result), std::get<nlohmann::json>(c.expected));
    }
  }
}

TEST(jsonrpc_call, invalid_json_is_a_parser_error) {
  // Parsing runs with no network: truncated JSON must give code 101 and a message containing
  // "parse error".
  const auto result = jsonrpc_call::interpret(200, "{\"result\":");
  ASSERT_TRUE(std::holds_alternative<jsonrpc_error>(result));
  EXPECT_EQ(std::get<jsonrpc_error>(result).code, 101);
  EXPECT_NE(std::get<jsonrpc_error>(result).message.find("parse error"), std::string::npos);
}

TEST(jsonrpc_call, silent_server_times_out) {
  network_thread net;
  // The silent server accepts the connection but never answers; any non-zero error code passes.
  auto server = local_http_server::silent();
  const auto result = call_and_wait(net.context(), server->port(), "m", std::nullopt,
                                    jsonrpc_timeouts{200ms, 200ms, 200ms});
  ASSERT_TRUE(std::holds_alternative<boost::system::error_code>(result));
  EXPECT_TRUE(std::get<boost::system::error_code>(result));
}

TEST(jsonrpc_call, refused_connection_is_a_transport_error) {
  network_thread net;
  int port = 0;
  {
    // The server is destroyed at the end of this block, so the call connects to a port that no
    // longer has a listener.
    local_http_server gone([](const recorded_request&) { return scripted_answer::reply(200, ""); });
    port = gone.port();
  }
  const auto result = call_and_wait(net.context(), port, "m", std::nullopt);
  ASSERT_TRUE(std::holds_alternative<boost::system::error_code>(result));
  EXPECT_TRUE(std::get<boost::system::error_code>(result));
}

// Cancelling ends a call that would otherwise wait for its long time-outs.
TEST(jsonrpc_call, cancel_ends_a_pending_call) {
  network_thread net;
  auto server = local_http_server::silent();
  auto done = std::make_shared<std::promise<jsonrpc_result>>();
  // The time-outs of 600 seconds mean only the cancel can end this call within the 20-second wait.
  auto pending = jsonrpc_call::call(
      net.context(), loopback_port(server->port()), "/api/v2", "m", std::nullopt,
      [done](const jsonrpc_result& r) { done->set_value(r); }, jsonrpc_timeouts{600s, 600s, 600s});
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The test waits until the server sees the connection, so the cancel reaches a call already in
  // progress.
  while (server->connection_count() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(server->connection_count(), 1);
  auto call = pending.lock();
  ASSERT_TRUE(call);
  call->cancel();
  // The strong reference is dropped before waiting, so the test does not keep the call alive.
  call.reset();
  auto future = done->get_future();
  ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
  const auto result = future.get();
  ASSERT_TRUE(std::holds_alternative<boost::system::error_code>(result));
  EXPECT_EQ(std::get<boost::system::error_code>(result), boost::asio::error::operation_aborted);
}

// A call still pending when the context goes away is dropped without its callback.
TEST(jsonrpc_call, pending_call_dies_with_its_context) {
  // The server outlives the network thread, and the thread is destroyed while the call is still
  // waiting for an answer.
  auto server = local_http_server::silent();
  bool called = false;
  {
    network_thread net;
    jsonrpc_call::call(net.context(), loopback_port(server->port()), "/api/v2", "m", std::nullopt,
                       [&](const jsonrpc_result&) { called = true; });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (server->connection_count() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    ASSERT_EQ(server->connection_count(), 1);
  }
  // The callback must never run once its context is gone.
  EXPECT_FALSE(called);
}

}  // namespace

}  // namespace pelmo::media
