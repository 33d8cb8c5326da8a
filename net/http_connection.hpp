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
//   c->send(std::move(r));
//
// Life: one `http_state`, moved only through next_http_state() (move()); a
// request runs from `preparing` to `answered`, a redirect begins it again, and
// close() moves it to `closed`, from which nothing moves it on.
//
// Threads: a connection lives on one network context (the session's). Its owner
// creates it, calls send() and close() on that context's thread (or before the
// context runs), and every handler is called on that thread; nothing else
// touches it, so the state is a plain field and it takes no lock. Its handlers
// check that they run on that thread.
//
// Lifetime: always held by a std::shared_ptr (send() throws std::bad_weak_ptr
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
  // TLS trust; none: the process's shared one, default_tls_client_context(), which
  // the first such request of the process loads in send() before its time-out starts.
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

// The connection's life. Only `closed` is for good.
enum class http_state {
  idle,        // built, no request yet
  preparing,   // a request is taken: its text is built, or its failure is posted
  resolving,   // the proxy's or the host's name is being resolved
  connecting,  // connecting to one address (proxy and TLS hand-shakes included)
  sending,     // the request is being written
  receiving,   // the answer is being read
  answered,    // the handler has had the request's last call
  closed,      // close() ran; nothing moves it on
};

// What moves the connection from one state to the next.
enum class http_event {
  begin,      // send(), or the next request of a redirect
  resolve,    // the request's names are looked up
  connect,    // an attempt at the next address
  connected,  // the connection stands: the request is written
  sent,       // the request is out: the answer is read
  end,        // the handler gets the request's last call
  close,      // close()
};

// The state `event` moves the connection to from `state`; none when the event
// does nothing there (anything once closed, an end while no request is under
// way, a step out of order).
std::optional<http_state> next_http_state(http_state state, http_event event);

class http_connection : public std::enable_shared_from_this<http_connection> {
 public:
  using clock = std::chrono::steady_clock;
  using duration = clock::duration;

  http_connection(boost::asio::io_context& ios, resolver_interface& resolver,
                  http_response_handler handler, bool bottled = true,
                  http_filter_handler filter_handler = {});
  ~http_connection();
  http_connection(const http_connection&) = delete;
  http_connection& operator=(const http_connection&) = delete;

  // Builds the request's text and starts it; the outcome arrives through the
  // handler, never from here. A request under way is given up for the new one.
  void send(http_request request);

  // Ends the connection for good; pending operations end without a handler call.
  // Without `force` a plain connection is shut down before it is closed.
  void close(bool force = false);

  // The longest silence allowed for a request time-out: 5 s, or a fifth of the
  // time-out when that is longer.
  static duration read_timeout_for(duration timeout);

  // Where the connection's life is.
  http_state state() const { return m_state; }
  // How far the request under way (or the last one) got.
  http_stage stage() const { return m_stage; }
  // The network context it lives on.
  boost::asio::io_context& context() const { return m_ios; }
  // The request's text (head, then body) until it is written; empty after.
  const std::string& request_text() const { return m_request_text; }

 private:
  struct stream;
  enum class tunnel_kind { none, socks5, http_connect };

  // Moves the state by `event`; false when the event does nothing there.
  bool move(http_event event);
  // A move the caller's own state guarantees.
  void must_move(http_event event);
  // A request is under way: it may still end.
  bool under_way() const;
  // Connects to `host` and `port` and writes the request's text.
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
  bool stale(std::uint64_t attempt) const {
    return attempt != m_attempt || m_state == http_state::closed;
  }

  // Set by the constructor and unchanged after it.
  boost::asio::io_context& m_ios;  // not owned: the session's; outlives the connection
  resolver_interface& m_resolver;  // not owned; outlives the connection
  const bool m_bottled;            // the whole answer in one handler call

  // The network context's thread (or the owner's before the context runs), from
  // construction to destruction unless said otherwise.
  http_state m_state = http_state::idle;       // moved only by move()
  http_stage m_stage = http_stage::resolving;  // set by move() on entering a stage
  // Counts requests and connection attempts; completions of older ones are dropped.
  std::uint64_t m_attempt = 0;
  // Counts armings of m_timer; a time-out of an older arming is dropped.
  std::uint64_t m_timer_generation = 0;
  // Both dropped by close(), so that no handler runs after it.
  http_response_handler m_handler;
  http_filter_handler m_filter_handler;
  // The request under way as the owner gave it (or the redirect made it); its TLS
  // context is made by the first TLS request that lacks one.
  http_request m_request;
  std::string m_request_text;                // built by send(), let go once written
  std::string m_auth;                        // "user:password" of the request under way
  int m_redirects = 5;                       // still to follow; set by each start()
  proxy_settings m_proxy;                    // the request's proxy, or none; set by each start()
  tunnel_kind m_tunnel = tunnel_kind::none;  // how the proxy carries this connection
  bool m_ssl = false;                        // the request's scheme is "https"
  // Where the socket connects: the host, or the proxy carrying a plain request.
  std::string m_hostname;  // cleared by close()
  std::uint16_t m_port = 0;
  // The host's addresses, shuffled; m_next_ep is the one tried next.
  std::vector<boost::asio::ip::tcp::endpoint> m_endpoints;
  int m_next_ep = 0;
  std::vector<boost::asio::ip::tcp::endpoint> m_proxy_endpoints;  // the tunnel's proxy
  // The attempt's socket; each connect() replaces it, its pending operations
  // hold it too.
  std::shared_ptr<stream> m_stream;
  // Drives both time-outs; re-armed until the request ends.
  boost::asio::steady_timer m_timer;
  duration m_read_timeout;           // set by each start()
  clock::time_point m_last_receive;  // the silence is counted from here
  clock::time_point m_start_time;    // the whole time-out is counted from here
  // The answer: parsed as it arrives, reset by each request.
  http_parser m_parser;
  std::vector<char> m_recvbuffer;
  int m_read_pos = 0;    // bytes of the receive buffer in use
  int m_parsed_pos = 0;  // bytes of the receive buffer the parser has taken
};

}  // namespace pelmo::net
