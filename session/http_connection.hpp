#pragma once
// The program's own outgoing HTTP/1.1 client: one request at a time (GET, POST,
// any method) with a body sent after "Content-Length", redirects, TLS, HTTP and
// SOCKS5 proxies, and either the whole answer in one call (bottled, decoded and
// capped) or its body bytes as they arrive (streaming).
//
//   auto c = std::make_shared<pelmo::http_connection>(ios, resolver, on_done);
//   c->get("POST", "https://collector.pelmora.example/r", std::chrono::seconds(5), 0,
//          nullptr, 5, user_agent, std::nullopt, 0, "", payload);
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
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <libtorrent/span.hpp>

#include "session/http_parser.hpp"
#include "session/proxy_settings.hpp"
#include "session/resolver_interface.hpp"

// The HTTP client lives in namespace pelmo, not in libtorrent with the session's
// other classes: the engine's library has its own libtorrent::http_connection and
// libtorrent::http_parser, and classes of the same names there would break the
// one-definition rule (the linker would mix their member functions).
namespace pelmo {

class http_connection;

// (error, parsed answer, body bytes, connection). Bottled: called once per
// request with the whole body (chunk coding removed, gzip inflated). Streaming:
// called with each piece of body bytes as received (not decoded), then once with
// the error that ended the request (end of file when the peer closed). The body
// span is valid only during the call.
using http_handler = std::function<void(const boost::system::error_code&, const http_parser&,
                                        lt::span<const char>, http_connection&)>;
// Called once the connection (with any proxy and TLS hand-shake) stands, just
// before `send_buffer` is written; it may edit `send_buffer`.
using http_connect_handler = std::function<void(http_connection&)>;
// Called with the resolved addresses, which it may shorten; leaving none ends the
// request without a handler call.
using http_filter_handler =
    std::function<void(http_connection&, std::vector<boost::asio::ip::tcp::endpoint>&)>;

class http_connection : public std::enable_shared_from_this<http_connection> {
 public:
  using clock = std::chrono::steady_clock;
  using duration = clock::duration;

  static constexpr int default_max_bottled_buffer_size = 2 * 1024 * 1024;

  // `max_bottled_buffer_size` caps the received answer (head included) of a
  // bottled connection, the head of a streaming one, and the inflated body.
  // Without `tls_context` one is made on first TLS use, trusting the system's
  // CA store and the outside-endpoints table's CA bundle. Whatever the context
  // says, peers are verified and must carry the host name asked for.
  http_connection(boost::asio::io_context& ios, resolver_interface& resolver, http_handler handler,
                  bool bottled = true,
                  int max_bottled_buffer_size = default_max_bottled_buffer_size,
                  http_connect_handler connect_handler = {},
                  http_filter_handler filter_handler = {},
                  std::shared_ptr<boost::asio::ssl::context> tls_context = {});
  virtual ~http_connection();
  http_connection(const http_connection&) = delete;
  http_connection& operator=(const http_connection&) = delete;

  // Builds the request into `send_buffer` and starts it; the outcome arrives
  // through the handler, never from here. Resolving and connecting (proxy and TLS
  // hand-shakes included) must succeed within the shorter of `timeout` and
  // read_timeout_for(`timeout`), counted afresh for each address tried and for
  // each redirect; once the connection stands, `timeout` bounds the answer, which
  // may never fall silent for longer than that read time-out, and a bottled
  // answer must even be complete within it (unless
  // set_bottled_read_timeout_restarts). `redirects` is how many redirects to
  // follow (a 3xx answer beyond them is handed over as it is); `authorization`
  // is "user:password" for Basic authorization unless the URL carries its own;
  // `bind_address` keeps the connection to addresses of its family.
  void get(const std::string& method, const std::string& url, duration timeout, int priority = 0,
           const proxy_settings* proxy = nullptr, int redirects = 5,
           const std::string& user_agent = std::string(),
           const std::optional<boost::asio::ip::address>& bind_address = std::nullopt,
           resolver_flags flags = 0, const std::string& authorization = std::string(),
           const std::string& body = std::string());

  // Connects to `host` and `port` and writes `send_buffer` as it stands; get()
  // calls it after building the request.
  void start(const std::string& host, int port, duration timeout, int priority = 0,
             const proxy_settings* proxy = nullptr, bool tls = false, int redirects = 5,
             const std::optional<boost::asio::ip::address>& bind_address = std::nullopt,
             resolver_flags flags = 0);

  // The method of a request that start() writes from `send_buffer` as it stands
  // (get() sets it itself): the answer to a "HEAD" carries no body. Set before
  // start().
  void set_method(const std::string& method) { m_method = method; }

  // Ends the connection for good; pending operations end without a handler call.
  // Without `force` a plain connection is shut down before it is closed.
  void close(bool force = false);

  // The longest silence allowed for a request time-out: 5 s, or a fifth of the
  // time-out when that is longer.
  static duration read_timeout_for(duration timeout);

  // A bottled answer must normally be complete within that silence after the
  // connection stands. With this set, every arrival restarts the silence timer,
  // as for a streaming connection, so a slow but steady answer may take the
  // whole time-out. Set before get().
  void set_bottled_read_timeout_restarts(bool restarts) { m_bottled_read_restarts = restarts; }

  // The pending request: head, then body. The connect handler may edit it.
  std::string send_buffer;

 private:
  struct stream;
  enum class tunnel_kind { none, socks5, http_connect };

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
  std::vector<char> m_recvbuffer;
  std::string m_hostname;
  std::string m_method;
  std::string m_url;
  std::string m_user_agent;
  std::string m_body;
  std::vector<boost::asio::ip::tcp::endpoint> m_endpoints;
  std::vector<boost::asio::ip::tcp::endpoint> m_proxy_endpoints;
  int m_next_ep = 0;
  std::shared_ptr<stream> m_stream;
  std::shared_ptr<boost::asio::ssl::context> m_tls_context;
  resolver_interface& m_resolver;
  http_parser m_parser;
  http_handler m_handler;
  http_connect_handler m_connect_handler;
  http_filter_handler m_filter_handler;
  boost::asio::steady_timer m_timer;
  std::uint64_t m_timer_generation = 0;
  duration m_read_timeout;
  duration m_completion_timeout;
  clock::time_point m_last_receive;
  clock::time_point m_start_time;
  proxy_settings m_proxy;
  tunnel_kind m_tunnel = tunnel_kind::none;
  std::optional<boost::asio::ip::address> m_bind_addr;
  std::string m_auth;
  int m_read_pos = 0;
  int m_parsed_pos = 0;  // bytes of the receive buffer the parser has taken
  int m_redirects = 5;
  int m_max_bottled_buffer_size;
  int m_priority = 0;
  resolver_flags m_resolve_flags = 0;
  std::uint16_t m_port = 0;
  // Counts requests and connection attempts; completions of older ones are dropped.
  std::uint64_t m_attempt = 0;
  bool m_bottled;
  bool m_bottled_read_restarts = false;
  bool m_called = false;
  bool m_in_progress = false;
  bool m_ssl = false;
  bool m_abort = false;
  bool m_connecting = false;
};

}  // namespace pelmo
