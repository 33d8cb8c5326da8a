#pragma once
// The program's own outgoing HTTP/1.1 client: one request at a time (GET, POST,
// any method) with a body sent after "Content-Length", redirects, TLS, HTTP and
// SOCKS5 proxies, and either the whole answer in one call (bottled, decoded and
// capped) or its body bytes as they arrive (streaming).
//
//   pelmo::net::http_request r;
//   r.method = "POST";
//   r.url = "https://collector.pelmora.example/r";
//   r.headers = {{"Content-Type", "application/json"}};
//   r.body = payload;
//   auto c = std::make_shared<pelmo::net::http_connection>(ios, resolver, on_done);
//   c->get(std::move(r));
//
// Threads: a connection lives on one network context (the session's). Its owner
// creates it, calls get(), start() and close() on that context's thread (or
// before the context runs), and every handler is called on that thread; nothing
// else touches it. It takes no lock. Its handlers check that they run on that thread.
//
// Lifetime: always held by a std::shared_ptr (get() throws std::bad_weak_ptr
// otherwise). Every pending resolve, connect, hand-shake, write and read holds
// shared_from_this(), so the connection stays alive until they end even when its
// owner lets go; the time-out timer holds only a weak_ptr. The network context
// and the resolver must outlive the connection. After close() no handler is
// called again.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <libtorrent/span.hpp>

#include "net/http_parser.hpp"
#include "net/proxy_settings.hpp"
#include "net/resolver_interface.hpp"

namespace pelmo::net {

class http_connection;

// One outgoing request: what is sent, where, and the limits it is held to.
struct http_request {
  static constexpr int default_max_size = 2 * 1024 * 1024;

  std::string method = "GET";
  std::string url;  // "http://" or "https://"
  // Lines after the client's own (Host, User-Agent, Accept-Encoding,
  // Authorization); a name or value with a line break fails the request.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // "Content-Length" even for an empty body; off only for a relayed request
  // that came without one.
  bool content_length = true;
  // "Accept-Encoding: gzip" on a bottled request (the answer is inflated either way).
  bool accept_gzip = true;
  std::string user_agent;     // no line when empty
  std::string authorization;  // "user:password" for Basic, unless the URL carries its own
  // Resolving and connecting (proxy and TLS hand-shakes included) must succeed
  // within the shorter of `timeout` and the read time-out, counted afresh for
  // each address tried and for each redirect; once the connection stands,
  // `timeout` bounds the answer, which may never fall silent for longer than
  // the read time-out, and a bottled answer must even be complete within it
  // (unless `read_timeout_restarts`, where every arrival restarts the silence
  // timer, so a slow but steady answer may take the whole time-out).
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(5);
  bool read_timeout_restarts = false;
  // How many redirects to follow; a 3xx answer beyond them is handed over as it is.
  int redirects = 5;
  // Caps the received answer (head included) of a bottled request, the head of a
  // streaming one, and the inflated body.
  int max_size = default_max_size;
  std::optional<proxy_settings> proxy;
  // Keeps the connection to addresses of its family.
  std::optional<boost::asio::ip::address> bind_address;
  resolver_flags resolve_flags = 0;
  // TLS trust; none: made on first TLS use by make_default_tls_client_context().
  // Whatever the context says, peers are verified and must carry the host name asked for.
  std::shared_ptr<boost::asio::ssl::context> tls;
};

// (error, parsed answer, body bytes, connection). Bottled: called once per
// request with the whole body (chunk coding removed, gzip inflated). Streaming:
// called with each piece of body bytes as received (not decoded), then once with
// the error that ended the request (end of file when the peer closed). The body
// span is valid only during the call.
using http_response_handler = std::function<void(
    const boost::system::error_code&, const http_parser&, lt::span<const char>, http_connection&)>;
// Called with the resolved addresses, which it may shorten; leaving none ends the
// request without a handler call.
using http_filter_handler =
    std::function<void(http_connection&, std::vector<boost::asio::ip::tcp::endpoint>&)>;

// How far a request got: where its error, if any, arose.
enum class http_stage { resolving, connecting, sending, receiving };

class http_connection : public std::enable_shared_from_this<http_connection> {
 public:
  using clock = std::chrono::steady_clock;
  using duration = clock::duration;

  http_connection(boost::asio::io_context& ios, resolver_interface& resolver,
                  http_response_handler handler, bool bottled = true,
                  http_filter_handler filter_handler = {});
  virtual ~http_connection();
  http_connection(const http_connection&) = delete;
  http_connection& operator=(const http_connection&) = delete;

  // Builds the request into `send_buffer` and starts it; the outcome arrives
  // through the handler, never from here.
  void get(http_request request);

  // Ends the connection for good; pending operations end without a handler call.
  // Without `force` a plain connection is shut down before it is closed.
  void close(bool force = false);

  // The longest silence allowed for a request time-out: 5 s, or a fifth of the
  // time-out when that is longer.
  static duration read_timeout_for(duration timeout);

  // How far the request under way (or the last one) got.
  http_stage stage() const { return m_stage; }
  // The network context it lives on.
  boost::asio::io_context& context() const { return m_ios; }

  // The pending request: head, then body.
  std::string send_buffer;

 private:
  struct stream;
  enum class tunnel_kind { none, socks5, http_connect };

  // Connects to `host` and `port` and writes `send_buffer` as it stands.
  void start(const std::string& host, int port, bool tls);
  void begin_request();
  void fail_later(const boost::system::error_code& ec);
  void on_proxy_resolved(std::uint64_t attempt, const boost::system::error_code& ec,
                         const std::vector<boost::asio::ip::address>& addresses);
  void resolve_target(std::uint64_t attempt);
  void on_resolved(std::uint64_t attempt, const boost::system::error_code& ec,
                   const std::vector<boost::asio::ip::address>& addresses);
  void connect();
  void connect_tcp(std::uint64_t attempt,
                   std::shared_ptr<const std::vector<boost::asio::ip::tcp::endpoint>> targets,
                   std::size_t index, const boost::asio::ip::tcp::endpoint& target);
  void on_tcp_connected(std::uint64_t attempt, const boost::asio::ip::tcp::endpoint& target);
  void start_tls(std::uint64_t attempt);
  void on_connect(std::uint64_t attempt, const boost::system::error_code& ec);
  void on_write(std::uint64_t attempt, const boost::system::error_code& ec);
  void start_read(std::uint64_t attempt);
  void on_read(std::uint64_t attempt, const boost::system::error_code& ec, std::size_t bytes);
  void redirect();
  void callback(boost::system::error_code ec, lt::span<const char> data);
  void finish(const boost::system::error_code& ec, lt::span<const char> data);
  void close_socket();
  void arm_timer(clock::time_point expiry);
  static void on_timeout(const std::weak_ptr<http_connection>& self, std::uint64_t generation,
                         const boost::system::error_code& ec);
  bool stale(std::uint64_t attempt) const { return attempt != m_attempt || m_abort; }

  boost::asio::io_context& m_ios;
  http_request m_request;
  std::vector<char> m_recvbuffer;
  std::string m_hostname;
  std::vector<boost::asio::ip::tcp::endpoint> m_endpoints;
  std::vector<boost::asio::ip::tcp::endpoint> m_proxy_endpoints;
  int m_next_ep = 0;
  std::shared_ptr<stream> m_stream;
  resolver_interface& m_resolver;
  http_parser m_parser;
  http_response_handler m_handler;
  http_filter_handler m_filter_handler;
  boost::asio::steady_timer m_timer;
  std::uint64_t m_timer_generation = 0;
  duration m_read_timeout;
  clock::time_point m_last_receive;
  clock::time_point m_start_time;
  proxy_settings m_proxy;
  tunnel_kind m_tunnel = tunnel_kind::none;
  http_stage m_stage = http_stage::resolving;
  std::string m_auth;  // "user:password" of the request under way
  int m_read_pos = 0;
  int m_parsed_pos = 0;  // bytes of the receive buffer the parser has taken
  int m_redirects = 5;
  std::uint16_t m_port = 0;
  // Counts requests and connection attempts; completions of older ones are dropped.
  std::uint64_t m_attempt = 0;
  bool m_bottled;
  bool m_called = false;
  bool m_in_progress = false;
  bool m_ssl = false;
  bool m_abort = false;
  bool m_connecting = false;
};

}  // namespace pelmo::net
