#pragma once
// One JSON-RPC 2.0 call over HTTP/1.1: a new TCP connection, one POST, one
// response, then the connection is closed. Used to tell the local play server
// about downloaded files.
//
//   jsonrpc_call::call(ioc, {address, port}, "/api/v2", "someMethod", params,
//                      [](const jsonrpc_result& r) { ... });
//
// The request goes through the program's HTTP client (net/http_connection).
//
// Threads: call() and cancel() may be called from any thread; the call's work is
// posted to the given context, which one thread runs (the session's network
// context), and its callback runs there. Lifetime: the pending request holds
// the call, so it lives until its callback ran; when the context is destroyed
// first, the call goes with it and the callback is not called.
//
// The whole call has a time-out (the sum of the steps' ones) and so has every
// silence in it, and the answer is capped in size, so a server that never
// answers or never closes cannot hold the context or grow memory: such a call
// ends with a transport error.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <nlohmann/json.hpp>

namespace pelmo::media {

struct jsonrpc_error {
  int code = 0;
  std::string message;
};

// Exactly one of: the answer's "result", a JSON-RPC (or HTTP) error, or the
// error code of the socket operation that failed.
using jsonrpc_result = std::variant<nlohmann::json, jsonrpc_error, boost::system::error_code>;

struct jsonrpc_timeouts {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds write{5000};
  std::chrono::milliseconds read{10000};
};

class jsonrpc_call : public std::enable_shared_from_this<jsonrpc_call> {
 public:
  using callback = std::function<void(const jsonrpc_result&)>;

  // Answers larger than this (head and body) end the call with a transport error.
  static constexpr std::size_t max_response_size = 1024 * 1024;

  // Starts the call and returns at once; the result lets the caller cancel it
  // while it is pending. Without `params` the body has no "params" member. Text
  // that is not valid UTF-8 is sent with U+FFFD in place of the bad bytes.
  static std::weak_ptr<jsonrpc_call> call(boost::asio::io_context& ioc,
                                          const boost::asio::ip::tcp::endpoint& endpoint,
                                          const std::string& target, const std::string& method,
                                          std::optional<nlohmann::json> params, callback cb,
                                          const jsonrpc_timeouts& timeouts = {});

  // The next value of the process-wide request id (16 bits, wraps to 0).
  static std::uint16_t take_call_id();
  // The request body: compact, members sorted, UTF-8 unescaped.
  static std::string make_body(std::uint16_t id, const std::string& method,
                               const std::optional<nlohmann::json>& params);
  // What an HTTP status and body mean as a call result.
  static jsonrpc_result interpret(int status, const std::string& body);

  ~jsonrpc_call();

  // Any thread: ends a pending call at once (its callback gets
  // operation_aborted); nothing when it has ended.
  void cancel();

 private:
  struct impl;
  explicit jsonrpc_call(boost::asio::io_context& ioc, callback cb);
  void finish(const jsonrpc_result& result);

  std::unique_ptr<impl> m_impl;
};

}  // namespace pelmo::media
