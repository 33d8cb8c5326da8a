#include "media/jsonrpc_call.hpp"

// GCC 12 reports Beast's optional content length as maybe uninitialised where it
// inlines the parser (a known false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <atomic>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace asio = boost::asio;

namespace {

std::atomic<std::uint16_t> g_call_counter{0};

constexpr const char* user_agent = "Kavri/1.6.0.6605";

}  // namespace

struct jsonrpc_call::impl {
  impl(asio::io_context& ioc, std::size_t buffer_limit)
      : stream(asio::make_strand(ioc)), buffer(buffer_limit) {}

  beast::tcp_stream stream;
  asio::ip::tcp::endpoint endpoint;
  http::request<http::string_body> request;
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  callback cb;
  jsonrpc_timeouts timeouts;
  bool cancelled = false;
};

std::uint16_t jsonrpc_call::take_call_id() { return g_call_counter.fetch_add(1); }

std::string jsonrpc_call::make_body(std::uint16_t id, const std::string& method,
                                    const std::optional<nlohmann::json>& params) {
  nlohmann::json body = {{"jsonrpc", "2.0"}, {"method", method}, {"id", id}};
  if (params) body["params"] = *params;
  // File names need not be UTF-8; a bad byte must not throw on the caller's thread.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string jsonrpc_call::host_field(const asio::ip::tcp::endpoint& endpoint) {
  std::string host = endpoint.address().to_string();
  if (endpoint.port() != 80) host += ":" + std::to_string(endpoint.port());
  return host;
}

jsonrpc_result jsonrpc_call::interpret(int status, const std::string& body) {
  if (status != 200) return jsonrpc_error{status, "HTTP error"};
  nlohmann::json answer;
  try {
    answer = nlohmann::json::parse(body);
  } catch (const nlohmann::json::parse_error& e) {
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
        if (value >= INT32_MIN && value <= INT32_MAX) out.code = static_cast<int>(value);
      }
      auto message = error->find("message");
      if (message != error->end() && message->is_string())
        out.message = message->get<std::string>();
    }
    return out;
  }
  if (auto result = answer.find("result"); result != answer.end()) return *result;
  return jsonrpc_error{-1, "no result"};
}

std::weak_ptr<jsonrpc_call> jsonrpc_call::call(asio::io_context& ioc,
                                               const asio::ip::tcp::endpoint& endpoint,
                                               const std::string& target, const std::string& method,
                                               std::optional<nlohmann::json> params, callback cb,
                                               const jsonrpc_timeouts& timeouts) {
  std::string body = make_body(take_call_id(), method, params);
  std::shared_ptr<jsonrpc_call> self(
      new jsonrpc_call(ioc, endpoint, target, std::move(body), std::move(cb), timeouts));
  // The socket is only ever touched on its strand.
  asio::post(self->m_impl->stream.get_executor(), [self] { self->start(); });
  return self;
}

void jsonrpc_call::cancel() {
  asio::post(m_impl->stream.get_executor(), [self = shared_from_this()] {
    self->m_impl->cancelled = true;
    boost::system::error_code ignored;
    self->m_impl->stream.socket().close(ignored);
  });
}

jsonrpc_call::jsonrpc_call(asio::io_context& ioc, const asio::ip::tcp::endpoint& endpoint,
                           const std::string& target, std::string body, callback cb,
                           const jsonrpc_timeouts& timeouts)
    : m_impl(std::make_unique<impl>(ioc, max_response_size)) {
  m_impl->endpoint = endpoint;
  m_impl->cb = std::move(cb);
  m_impl->timeouts = timeouts;
  auto& req = m_impl->request;
  req.method(http::verb::post);
  req.target(target);
  req.version(11);
  req.set(http::field::user_agent, user_agent);
  req.set(http::field::content_type, "application/json");
  req.body() = std::move(body);
  req.prepare_payload();
  m_impl->parser.header_limit(64 * 1024);
  m_impl->parser.body_limit(max_response_size);
  m_impl->parser.eager(true);
}

jsonrpc_call::~jsonrpc_call() = default;

void jsonrpc_call::start() {
  if (m_impl->cancelled) return finish(boost::system::error_code(asio::error::operation_aborted));
  m_impl->request.set(http::field::host, host_field(m_impl->endpoint));
  m_impl->stream.expires_after(m_impl->timeouts.connect);
  m_impl->stream.async_connect(
      m_impl->endpoint,
      [self = shared_from_this()](const boost::system::error_code& ec) { self->on_connect(ec); });
}

void jsonrpc_call::on_connect(const boost::system::error_code& ec) {
  if (m_impl->cancelled) return finish(boost::system::error_code(asio::error::operation_aborted));
  if (ec) return finish(ec);
  m_impl->stream.expires_after(m_impl->timeouts.write);
  http::async_write(m_impl->stream, m_impl->request,
                    [self = shared_from_this()](const boost::system::error_code& e, std::size_t) {
                      self->on_write(e);
                    });
}

void jsonrpc_call::on_write(const boost::system::error_code& ec) {
  if (m_impl->cancelled) return finish(boost::system::error_code(asio::error::operation_aborted));
  if (ec) return finish(ec);
  m_impl->stream.expires_after(m_impl->timeouts.read);
  read_some();
}

void jsonrpc_call::read_some() {
  http::async_read_some(m_impl->stream, m_impl->buffer, m_impl->parser,
                        [self = shared_from_this()](const boost::system::error_code& e,
                                                    std::size_t) { self->on_read(e); });
}

void jsonrpc_call::on_read(const boost::system::error_code& ec) {
  if (m_impl->cancelled) return finish(boost::system::error_code(asio::error::operation_aborted));
  if (ec) return finish(ec);
  // Beast 1.74 does not apply its body limit on this path; the cap is ours.
  auto& parser = m_impl->parser;
  const auto length = parser.is_header_done() ? parser.content_length() : boost::none;
  if ((length && *length > max_response_size) || parser.get().body().size() > max_response_size)
    return finish(boost::system::error_code(http::error::body_limit));
  if (!parser.is_done()) return read_some();
  const auto& response = parser.get();
  finish(interpret(static_cast<int>(response.result_int()), response.body()));
}

void jsonrpc_call::finish(const jsonrpc_result& result) {
  // No keep-alive: the connection ends before the caller hears of the outcome.
  boost::system::error_code ignored;
  m_impl->stream.expires_never();
  m_impl->stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  m_impl->stream.socket().close(ignored);
  auto cb = std::move(m_impl->cb);
  if (cb) cb(result);
}
