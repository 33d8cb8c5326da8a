/*
 * Builds a JSON-RPC 2.0 POST, runs it on one io_context through a fresh http_connection, and
 * reduces the reply to a jsonrpc_result. call() prepares the request and the shared call object on
 * the caller's thread, then posts the work. The connection's handler holds the shared_ptr, so the
 * call lives while its request is pending. finish() moves the callback out and clears it, so the
 * callback runs at most once and anything that finishes later, a cancel or the connection's
 * handler, does nothing. interpret() depends only on its arguments.
 */
#include "media/jsonrpc_call.hpp"

#include <atomic>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "net/http_connection.hpp"
#include "net/http_url.hpp"
#include "net/resolver.hpp"
#include "session/version.hpp"

namespace pelmo::media {

namespace asio = boost::asio;

namespace {

// One counter for the whole process; the 16-bit atomic wraps from 65535 to 0, so ids repeat after
// that many calls.
std::atomic<std::uint16_t> g_call_counter{0};

constexpr const char* user_agent = "Kavri/" PELMO_VERSION;

}  // namespace

// Network context only, apart from `ioc`.
struct jsonrpc_call::impl {
  explicit impl(asio::io_context& context) : ioc(context), resolver(context) {}

  asio::io_context& ioc;
  pelmo::net::resolver resolver;
  // The request holds the call through its handler, not the other way round.
  std::weak_ptr<pelmo::net::http_connection> connection;
  // Emptied by finish(); the posted start and every later finish() test it.
  callback cb;
};

// fetch_add returns the value from before the increment, so the first id is 0.
std::uint16_t jsonrpc_call::take_call_id() { return g_call_counter.fetch_add(1); }

// With id 7, method "m" and no params the body is {"id":7,"jsonrpc":"2.0","method":"m"}: the dump
// is compact and the default json object keeps its keys sorted.
std::string jsonrpc_call::make_body(std::uint16_t id, const std::string& method,
                                    const std::optional<nlohmann::json>& params) {
  nlohmann::json body = {{"jsonrpc", "2.0"}, {"method", method}, {"id", id}};
  if (params) body["params"] = *params;
  // File names need not be UTF-8; a bad byte must not throw on the caller's thread.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Example: status 200 with {"jsonrpc":"2.0","id":1,"result":[1]} gives the json [1]. An "error"
// member wins over "result". A status other than 200 becomes the error code without the body being
// parsed.
jsonrpc_result jsonrpc_call::interpret(int status, const std::string& body) {
  if (status != 200) return jsonrpc_error{status, "HTTP error"};
  nlohmann::json answer;
  try {
    answer = nlohmann::json::parse(body);
  } catch (const nlohmann::json::parse_error& e) {
    // A body that fails to parse reports nlohmann's exception id as the code.
    return jsonrpc_error{e.id, e.what()};
  }
  if (!answer.is_object()) return jsonrpc_error{-1, "no result"};
  if (auto error = answer.find("error"); error != answer.end()) {
    // An error that does not follow JSON-RPC 2.0 is still an error.
    jsonrpc_error out{-1, "malformed error"};
    if (error->is_object()) {
      auto code = error->find("code");
      if (code != error->end() && code->is_number_integer()) {
        auto value = code->get<std::int64_t>();
        // A code outside int range leaves -1 in place rather than being truncated.
        if (value >= INT32_MIN && value <= INT32_MAX) out.code = static_cast<int>(value);
      }
      auto message = error->find("message");
      if (message != error->end() && message->is_string())
        out.message = message->get<std::string>();
    }
    return out;
  }
  // A present "result" is returned even when it is null.
  if (auto result = answer.find("result"); result != answer.end()) return *result;
  return jsonrpc_error{-1, "no result"};
}

// Defaults give a whole-call limit of 5000 + 5000 + 10000 = 20000 ms. No gzip and no redirects are
// accepted.
std::weak_ptr<jsonrpc_call> jsonrpc_call::call(asio::io_context& ioc,
                                               const asio::ip::tcp::endpoint& endpoint,
                                               const std::string& target, const std::string& method,
                                               std::optional<nlohmann::json> params, callback cb,
                                               const jsonrpc_timeouts& timeouts) {
  pelmo::net::http_request request;
  request.method = "POST";
  request.url = "http://" + pelmo::net::url_host(endpoint.address().to_string()) + ":" +
                std::to_string(endpoint.port()) + target;
  request.user_agent = user_agent;
  request.accept_gzip = false;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = make_body(take_call_id(), method, params);
  request.timeout = timeouts.connect + timeouts.write + timeouts.read;
  request.read_timeout_restarts = true;
  request.redirects = 0;
  request.max_size = static_cast<int>(max_response_size);

  // Made with new because the constructor is private, which std::make_shared cannot reach.
  std::shared_ptr<jsonrpc_call> self(new jsonrpc_call(ioc, std::move(cb)));
  asio::post(ioc, [self, request = std::move(request)]() mutable {
    if (!self->m_impl->cb) return;  // cancelled before it began
    auto connection = std::make_shared<pelmo::net::http_connection>(
        self->m_impl->ioc, self->m_impl->resolver,
        [self](const boost::system::error_code& ec, const pelmo::net::http_parser& parser,
               lt::span<const char> body, pelmo::net::http_connection&) {
          if (ec) return self->finish(ec);
          self->finish(interpret(parser.status_code(), std::string(body.begin(), body.end())));
        });
    // cancel() locks this pointer to close the connection, but only if the connection still
    // exists.
    self->m_impl->connection = connection;
    connection->send(std::move(request));
  });
  return self;
}

// shared_from_this() needs the call to still be owned, so callers reach this through the locked
// weak_ptr from call(). The posted step closes any connection and finishes with operation_aborted;
// after an earlier finish, the empty callback makes it a no-op.
void jsonrpc_call::cancel() {
  asio::post(m_impl->ioc, [self = shared_from_this()] {
    if (auto connection = self->m_impl->connection.lock()) connection->close(true);
    self->finish(boost::system::error_code(asio::error::operation_aborted));
  });
}

jsonrpc_call::jsonrpc_call(asio::io_context& ioc, callback cb)
    : m_impl(std::make_unique<impl>(ioc)) {
  m_impl->cb = std::move(cb);
}

jsonrpc_call::~jsonrpc_call() = default;

// The callback is moved to a local before it runs, so one that starts or cancels calls finds this
// call already finished.
void jsonrpc_call::finish(const jsonrpc_result& result) {
  // The connection is closed before the caller hears of the outcome.
  auto cb = std::move(m_impl->cb);
  // A moved-from std::function is valid but unspecified, so it is cleared explicitly.
  m_impl->cb = nullptr;
  if (cb) cb(result);
}

}  // namespace pelmo::media
