/*
 * A client for HTTP/1.1 that sends one request at a time over a new socket for each connection
 * try, then hands the answer to a handler either whole (bottled) or in pieces as they arrive.
 * send() builds the request text, and start() arms the deadline and picks a tunnel kind.
 * Resolution follows, proxy first and then target, and it feeds connect(), which walks the
 * endpoints; each TCP link may pass a SOCKS5 or HTTP CONNECT handshake and then a TLS handshake
 * before the request is written and reads begin. Each asynchronous step carries the m_attempt
 * value it started with and returns early when stale(attempt) holds, and timer waits do the same
 * with m_timer_generation. next_http_state orders the steps, and callback() and finish() end a
 * request.
 */
#include "net/http_connection.hpp"

#include <algorithm>
#include <cassert>
#include <cctype>
#include <random>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <libtorrent/error_code.hpp>

#include "net/http_errors.hpp"
#include "net/http_gzip.hpp"
#include "net/http_tls.hpp"
#include "net/http_url.hpp"
#include "net/proxy_handshake.hpp"
#include "session/ascii.hpp"
#include "session/thread_checker.hpp"
#include "session/web_text.hpp"

namespace pelmo::net {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// The socket of one connection attempt and its TLS layer. Pending operations hold
// it, so an attempt given up early stays valid until its operations have ended.
struct http_connection::stream {
  explicit stream(asio::io_context& ios) : socket(ios) {}
  tcp::socket socket;
  // Members are destroyed in reverse order, so the TLS layer goes before the socket it refers to.
  std::unique_ptr<tls_stream> tls;  // over `socket`, declared after it
};

namespace {

// Any scheme other than "https", an unknown one included, gets 80.
int default_port(const std::string& scheme) { return scheme == "https" ? 443 : 80; }

// Credentials go along on a redirect only to the same scheme, host and port.
bool same_origin(const std::string& from, const std::string& to) {
  error_code ec1, ec2;
  url_parts a = split_url(from, ec1);
  url_parts b = split_url(to, ec2);
  if (ec1 || ec2) return false;
  if (a.port < 0) a.port = default_port(a.scheme);
  if (b.port < 0) b.port = default_port(b.scheme);
  return a.scheme == b.scheme && pelmo::session::equals_nocase(a.host, b.host) && a.port == b.port;
}

// A null proxy means a direct connection; SOCKS5 types are not HTTP proxies here and become a
// tunnel in start().
bool is_http_proxy(const proxy_settings* proxy) {
  return proxy &&
         (proxy->type == lt::settings_pack::http || proxy->type == lt::settings_pack::http_pw);
}

// Only spreads connections over a host's addresses. A small engine: each of the
// program's threads (some eighty) gets room for every thread_local at its start.
std::minstd_rand& random_engine() {
  // Seeded once per thread, on its first use.
  static thread_local std::minstd_rand engine{std::random_device{}()};
  return engine;
}

}  // namespace

// Returns the state an event leads to, or nothing when the event is refused. Closed is final;
// close and begin are taken from any other state; end is refused from idle or answered, so a
// request ends once: receiving + end gives answered, answered + end gives nothing.
std::optional<http_state> next_http_state(http_state state, http_event event) {
  using s = http_state;
  using e = http_event;
  if (state == s::closed) return std::nullopt;
  switch (event) {
    case e::close:
      return s::closed;
    case e::begin:
      return s::preparing;
    case e::resolve:
      if (state == s::preparing) return s::resolving;
      return std::nullopt;
    case e::connect:
      // Another address after a failed or silent one.
      if (state == s::resolving || state == s::connecting) return s::connecting;
      return std::nullopt;
    case e::connected:
      if (state == s::connecting) return s::sending;
      return std::nullopt;
    case e::sent:
      if (state == s::sending) return s::receiving;
      return std::nullopt;
    case e::end:
      if (state == s::idle || state == s::answered) return std::nullopt;
      return s::answered;
  }
  return std::nullopt;
}

http_connection::http_connection(asio::io_context& ios, resolver_interface& resolver,
                                 http_response_handler handler, bool bottled,
                                 http_filter_handler filter_handler)
    : m_ios(ios),
      m_resolver(resolver),
      m_bottled(bottled),
      m_handler(std::move(handler)),
      m_filter_handler(std::move(filter_handler)),
      m_timer(ios),
      m_read_timeout(std::chrono::seconds(5)),
      m_last_receive(clock::now()),
      m_start_time(clock::now()) {}

http_connection::~http_connection() = default;

// On success the four working states are mirrored into m_stage; for preparing, answered, closed
// and idle m_stage keeps its value, so it still names the last working step reached.
bool http_connection::move(http_event event) {
  const auto next = next_http_state(m_state, event);
  if (!next) return false;
  m_state = *next;
  switch (m_state) {
    case http_state::resolving:
      m_stage = http_stage::resolving;
      break;
    case http_state::connecting:
      m_stage = http_stage::connecting;
      break;
    case http_state::sending:
      m_stage = http_stage::sending;
      break;
    case http_state::receiving:
      m_stage = http_stage::receiving;
      break;
    default:
      break;
  }
  return true;
}

// For events whose order the code itself guarantees; only the assert checks it, and without
// asserts a refused event is ignored.
void http_connection::must_move(http_event event) {
  [[maybe_unused]] const bool moved = move(event);
  assert(moved);
}

// True whenever an end event would still be taken, that is, in every state but idle, answered and
// closed.
bool http_connection::under_way() const {
  return next_http_state(m_state, http_event::end).has_value();
}

// A fifth of the whole timeout, but never under 5 seconds: 60 s gives 12 s, 10 s gives 5 s.
http_connection::duration http_connection::read_timeout_for(duration timeout) {
  return std::max<duration>(std::chrono::seconds(5), timeout / 5);
}

namespace {

// Rejects empty names and any CR or LF in a name or value, since those would add lines of their
// own to the request head.
bool header_lines_valid(const std::vector<std::pair<std::string, std::string>>& headers) {
  const auto breaks = [](const std::string& text) {
    return text.find_first_of("\r\n") != std::string::npos;
  };
  return std::none_of(headers.begin(), headers.end(), [&](const auto& line) {
    return line.first.empty() || breaks(line.first) || breaks(line.second);
  });
}

std::string request_head(const http_request& request, const url_parts& parts, bool bottled,
                         const std::string& authorization) {
  const bool tls = parts.scheme == "https";
  std::string host_line = url_host(parts.host);
  if (parts.port != default_port(parts.scheme)) host_line += ":" + std::to_string(parts.port);

  std::string head;
  const proxy_settings* proxy = request.proxy ? &*request.proxy : nullptr;
  // An https request through an HTTP proxy goes through a CONNECT tunnel, so its head is the same
  // as for a direct server.
  if (is_http_proxy(proxy) && !tls) {
    // The proxy gets the absolute URL, without credentials or fragment.
    head += request.method + " " + parts.scheme + "://" + host_line + parts.path + " HTTP/1.1\r\n";
    if (proxy->type == lt::settings_pack::http_pw)
      head += "Proxy-Authorization: Basic " +
              pelmo::session::base64_encode(proxy->username + ":" + proxy->password) + "\r\n";
    head += "Host: " + host_line + "\r\n";
  } else {
    head += request.method + " " + parts.path + " HTTP/1.1\r\nHost: " + host_line + "\r\n";
  }
  if (!request.user_agent.empty()) head += "User-Agent: " + request.user_agent + "\r\n";
  if (bottled && request.accept_gzip) head += "Accept-Encoding: gzip\r\n";
  if (!authorization.empty())
    head += "Authorization: Basic " + pelmo::session::base64_encode(authorization) + "\r\n";
  for (const auto& [name, value] : request.headers) head += name + ": " + value + "\r\n";
  // Content-Length is sent only when the request asks for it, and then it is the body's size.
  if (request.content_length)
    head += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  head += "Connection: close\r\n\r\n";
  return head;
}

}  // namespace

void http_connection::send(http_request request) {
  // Taken first, so a connection not owned by a shared_ptr throws before any state changes.
  auto self = shared_from_this();  // throws when not held by a shared_ptr
  if (m_state == http_state::closed) return;
  m_request = std::move(request);
  // At least 1, so the receive buffer sized from it in on_write is never empty.
  m_request.max_size = std::max(m_request.max_size, 1);

  error_code ec;
  url_parts parts = split_url(m_request.url, ec);
  // Credentials in the URL win over the request's own authorization.
  m_auth = parts.userinfo.empty() ? m_request.authorization : parts.userinfo;
  if (parts.port < 0) parts.port = default_port(parts.scheme);
  // Errors go through fail_later, so the handler never runs inside send() itself.
  if (ec) return fail_later(ec);
  if (parts.scheme != "http" && parts.scheme != "https")
    return fail_later(lt::errors::unsupported_url_protocol);
  if (!header_lines_valid(m_request.headers)) return fail_later(asio::error::invalid_argument);
  const bool tls = parts.scheme == "https";

  m_request_text = request_head(m_request, parts, m_bottled, m_auth) + m_request.body;
  if (is_http_proxy(m_request.proxy ? &*m_request.proxy : nullptr) && !tls)
    return start(m_request.proxy->hostname, m_request.proxy->port, tls);
  start(parts.host, parts.port, tls);
}

// The new attempt number makes every operation still pending from the previous attempt stale. The
// parser learns about HEAD because such an answer carries no body despite its headers.
void http_connection::begin_request() {
  ++m_attempt;
  must_move(http_event::begin);
  m_parser.reset(m_bottled, m_request.method == "HEAD",
                 static_cast<std::uint32_t>(m_request.max_size));
  m_recvbuffer.clear();
  m_read_pos = 0;
  m_parsed_pos = 0;
}

// begin_request moves to preparing so that callback()'s under_way check passes; the timer is
// disarmed by a new generation. The posted error is dropped if another attempt has begun by the
// time it runs.
void http_connection::fail_later(const error_code& ec) {
  begin_request();
  ++m_timer_generation;
  m_timer.cancel();
  asio::post(m_ios, [self = shared_from_this(), attempt = m_attempt, ec] {
    if (self->stale(attempt)) return;
    self->callback(ec, {});
  });
}

void http_connection::start(const std::string& host, int port, bool tls) {
  // Redirect budget and proxy are copied from the request; redirect() hands a lowered budget to
  // the next send().
  m_redirects = m_request.redirects;
  m_proxy = m_request.proxy ? *m_request.proxy : proxy_settings{};

  // The shared trust store is taken before the deadline is armed: the first TLS
  // request of the process loads it, and that load is no part of its time.
  if (tls && !m_request.tls) {
    error_code ec;
    m_request.tls = default_tls_client_context(ec);
    if (!m_request.tls) return fail_later(ec);
  }

  m_read_timeout = read_timeout_for(m_request.timeout);
  // The first wake-up is the earlier of the read timeout and the whole timeout.
  arm_timer(clock::now() + std::min(m_read_timeout, m_request.timeout));

  begin_request();

  // Every request asks the server to close afterwards, so a socket is never reused.
  m_ssl = tls;
  // Pending operations hold their own reference to the old stream, so dropping it here leaves them
  // valid until they finish.
  close_socket();
  m_stream.reset();

  switch (m_proxy.type) {
    case lt::settings_pack::none:
      m_tunnel = tunnel_kind::none;
      break;
    case lt::settings_pack::http:
    case lt::settings_pack::http_pw:
      // A plain request already goes to the proxy itself.
      m_tunnel = tls ? tunnel_kind::http_connect : tunnel_kind::none;
      break;
    case lt::settings_pack::socks5:
    case lt::settings_pack::socks5_pw:
      m_tunnel = tunnel_kind::socks5;
      break;
    default:
      return fail_later(http_errors::unsupported_proxy_type);
  }

  // A throwaway socket checks now that the bind address can be bound, so a bad address fails
  // before any name is resolved.
  if (const auto& bind = m_request.bind_address) {
    error_code ec;
    tcp::socket probe(m_ios);
    probe.open(bind->is_v4() ? tcp::v4() : tcp::v6(), ec);
    if (!ec) probe.bind(tcp::endpoint(*bind, 0), ec);
    if (ec) return fail_later(ec);
  }

  must_move(http_event::resolve);
  m_endpoints.clear();
  m_proxy_endpoints.clear();
  m_next_ep = 0;
  m_hostname = host;
  m_port = static_cast<std::uint16_t>(port);

  const std::uint64_t attempt = m_attempt;
  // With a tunnel the proxy is resolved first; on_proxy_resolved then either resolves the target
  // locally or leaves the name to the proxy.
  if (m_tunnel != tunnel_kind::none) {
    m_resolver.async_resolve(
        m_proxy.hostname, m_request.resolve_flags,
        [self = shared_from_this(), attempt](const error_code& ec,
                                             const std::vector<asio::ip::address>& addresses) {
          self->on_proxy_resolved(attempt, ec, addresses);
        });
    return;
  }
  resolve_target(attempt);
}

void http_connection::resolve_target(std::uint64_t attempt) {
  m_resolver.async_resolve(
      m_hostname, m_request.resolve_flags,
      [self = shared_from_this(), attempt](const error_code& ec,
                                           const std::vector<asio::ip::address>& addresses) {
        self->on_resolved(attempt, ec, addresses);
      });
}

// Only proxy addresses of the bind address's family are kept; with no bind address all are kept.
void http_connection::on_proxy_resolved(std::uint64_t attempt, const error_code& ec,
                                        const std::vector<asio::ip::address>& addresses) {
  PELMO_ASSERT_ON(m_ios.get_executor().running_in_this_thread());
  if (stale(attempt)) return;
  if (ec) return callback(ec, {});
  for (const auto& a : addresses)
    if (!m_request.bind_address || a.is_v4() == m_request.bind_address->is_v4())
      m_proxy_endpoints.emplace_back(a, m_proxy.port);
  if (m_proxy_endpoints.empty()) {
    callback(
        boost::system::errc::make_error_code(boost::system::errc::address_family_not_supported),
        {});
    return close(true);
  }
  // SOCKS5 without proxy_hostnames resolves the target here; HTTP CONNECT always passes the name
  // to the proxy.
  if (m_tunnel == tunnel_kind::socks5 && !m_proxy.proxy_hostnames) return resolve_target(attempt);
  // The proxy resolves the host name; the one endpoint only carries the port.
  m_endpoints.emplace_back(asio::ip::address(), m_port);
  connect();
}

void http_connection::on_resolved(std::uint64_t attempt, const error_code& ec,
                                  const std::vector<asio::ip::address>& addresses) {
  PELMO_ASSERT_ON(m_ios.get_executor().running_in_this_thread());
  if (stale(attempt)) return;
  if (ec) return callback(ec, {});

  // An empty answer without an error is still reported, as host_not_found.
  if (addresses.empty()) return callback(asio::error::host_not_found, {});
  m_next_ep = 0;
  for (const auto& a : addresses) m_endpoints.emplace_back(a, m_port);
  if (m_filter_handler) {
    // A copy: the filter may close() this connection, which drops the original.
    const http_filter_handler filter = m_filter_handler;
    // The filter may drop endpoints or end this attempt, which the stale check after it catches;
    // if it leaves none, the connection closes without calling the handler.
    filter(*this, m_endpoints);
    if (stale(attempt)) return;
  }
  if (m_endpoints.empty()) return close(true);

  // Spreads connections over the host's addresses; connect() then walks them in this order.
  std::shuffle(m_endpoints.begin(), m_endpoints.end(), random_engine());

  // Through a tunnel the bind address concerns the way to the proxy only.
  if (m_request.bind_address && m_tunnel == tunnel_kind::none) {
    const auto& bind = *m_request.bind_address;
    m_endpoints.erase(std::remove_if(m_endpoints.begin(), m_endpoints.end(),
                                     [&](const tcp::endpoint& ep) {
                                       const auto a = ep.address();
                                       if (a.is_v4() != bind.is_v4()) return true;
                                       // IPv6 addresses must also carry the bind address's scope
                                       // id, so a link-local target stays on the bound interface.
                                       return a.is_v6() &&
                                              a.to_v6().scope_id() != bind.to_v6().scope_id();
                                     }),
                      m_endpoints.end());
    if (m_endpoints.empty()) {
      callback(
          boost::system::errc::make_error_code(boost::system::errc::address_family_not_supported),
          {});
      return close(true);
    }
  }
  connect();
}

void http_connection::connect() {
  // Callers make sure an endpoint is left: on_resolved checks for an empty list, and on_connect
  // and on_timeout compare m_next_ep with the size first.
  const tcp::endpoint target = m_endpoints[static_cast<std::size_t>(m_next_ep++)];
  // A new attempt per endpoint, so a late answer from the endpoint given up is dropped.
  const std::uint64_t attempt = ++m_attempt;
  must_move(http_event::connect);
  close_socket();
  m_stream = std::make_shared<stream>(m_ios);
  // Through a tunnel the TCP targets are the proxy's endpoints, tried in turn, while `target` is
  // what the tunnel asks the proxy for.
  auto targets = std::make_shared<const std::vector<tcp::endpoint>>(
      m_tunnel == tunnel_kind::none ? std::vector<tcp::endpoint>{target} : m_proxy_endpoints);
  connect_tcp(attempt, std::move(targets), 0, target);
}

// Tries the targets in order from `index`, reusing one socket object; an open or bind error moves
// on at once without waiting on the network, and only the last target's error reaches on_connect.
void http_connection::connect_tcp(std::uint64_t attempt,
                                  std::shared_ptr<const std::vector<tcp::endpoint>> targets,
                                  std::size_t index, const tcp::endpoint& target) {
  if (stale(attempt)) return;
  auto& socket = m_stream->socket;
  const tcp::endpoint& ep = (*targets)[index];
  error_code ec;
  if (socket.is_open()) socket.close(ec);
  socket.open(ep.protocol(), ec);
  if (!ec && m_request.bind_address) socket.bind(tcp::endpoint(*m_request.bind_address, 0), ec);
  if (ec) {
    if (index + 1 < targets->size()) return connect_tcp(attempt, targets, index + 1, target);
    return on_connect(attempt, ec);
  }
  // Capturing the stream keeps the socket alive until this handler runs, even if a later attempt
  // has replaced m_stream.
  socket.async_connect(ep, [self = shared_from_this(), s = m_stream, attempt, targets, index,
                            target](const error_code& ec) {
    if (self->stale(attempt)) return;
    if (ec) {
      if (index + 1 < targets->size())
        return self->connect_tcp(attempt, targets, index + 1, target);
      return self->on_connect(attempt, ec);
    }
    self->on_tcp_connected(attempt, target);
  });
}

void http_connection::on_tcp_connected(std::uint64_t attempt, const tcp::endpoint& target) {
  PELMO_ASSERT_ON(m_ios.get_executor().running_in_this_thread());
  auto done = [self = shared_from_this(), s = m_stream, attempt](const error_code& ec) {
    if (self->stale(attempt)) return;
    if (ec) return self->on_connect(attempt, ec);
    self->start_tls(attempt);
  };
  switch (m_tunnel) {
    case tunnel_kind::socks5: {
      // The unspecified address placed by on_proxy_resolved marks that the proxy should resolve
      // the name; otherwise the locally resolved address goes as text.
      const bool by_name = target.address().is_unspecified();
      async_socks5_handshake(m_stream->socket, m_proxy,
                             by_name ? m_hostname : target.address().to_string(), m_port,
                             std::move(done));
      return;
    }
    case tunnel_kind::http_connect:
      async_http_connect_handshake(m_stream->socket, m_proxy, m_hostname, m_port, std::move(done));
      return;
    case tunnel_kind::none:
      // No tunnel: the direct connection goes straight on to the TLS step.
      done(error_code());
      return;
  }
}

void http_connection::start_tls(std::uint64_t attempt) {
  if (!m_ssl) return on_connect(attempt, {});
  m_stream->tls = std::make_unique<tls_stream>(m_stream->socket, *m_request.tls);
  error_code ec;
  // m_hostname is the origin host here, since https never uses the proxy as target; the TLS client
  // is prepared with that name.
  prepare_tls_client(m_stream->tls->native_handle(), m_hostname, ec);
  if (ec) return on_connect(attempt, ec);
  m_stream->tls->async_handshake(
      asio::ssl::stream_base::client,
      [self = shared_from_this(), s = m_stream, attempt](const error_code& ec) {
        if (self->stale(attempt)) return;
        self->on_connect(attempt, ec);
      });
}

void http_connection::on_connect(std::uint64_t attempt, const error_code& ec) {
  PELMO_ASSERT_ON(m_ios.get_executor().running_in_this_thread());
  if (stale(attempt)) return;
  // Both clocks restart on success and on failure alike, so each endpoint gets the full timeout.
  m_last_receive = m_start_time = clock::now();
  if (!ec) {
    must_move(http_event::connected);
    auto on_written = [self = shared_from_this(), s = m_stream, attempt](
                          const error_code& ec, std::size_t) { self->on_write(attempt, ec); };
    if (m_stream->tls)
      asio::async_write(*m_stream->tls, asio::buffer(m_request_text), on_written);
    else
      asio::async_write(m_stream->socket, asio::buffer(m_request_text), on_written);
    return;
  }
  // A failed endpoint moves on to the next one; only when none remain does the error go to the
  // handler.
  if (m_next_ep < static_cast<int>(m_endpoints.size())) return connect();
  close_socket();
  callback(ec, {});
}

void http_connection::on_write(std::uint64_t attempt, const error_code& ec) {
  PELMO_ASSERT_ON(m_ios.get_executor().running_in_this_thread());
  // operation_aborted comes from a socket closed under the write and is dropped.
  if (ec == asio::error::operation_aborted || stale(attempt)) return;
  if (ec) return callback(ec, {});
  // Swapping with an empty string frees the request text's memory, which is no longer needed.
  std::string().swap(m_request_text);
  must_move(http_event::sent);
  // The buffer starts at 4096 bytes, or at max_size if that is smaller, and grows in on_read.
  m_recvbuffer.resize(static_cast<std::size_t>(std::min(4096, m_request.max_size)));
  start_read(attempt);
}

void http_connection::start_read(std::uint64_t attempt) {
  auto buffer = asio::buffer(m_recvbuffer.data() + m_read_pos, m_recvbuffer.size() - m_read_pos);
  auto on_received = [self = shared_from_this(), s = m_stream, attempt](
                         const error_code& ec, std::size_t n) { self->on_read(attempt, ec, n); };
  if (m_stream->tls)
    m_stream->tls->async_read_some(buffer, on_received);
  else
    m_stream->socket.async_read_some(buffer, on_received);
}

// m_read_pos is the end of the data received into the buffer, and m_parsed_pos how far the parser
// has taken it. Bottled, every byte goes to the parser; streaming, only the head does, and later
// data goes to the handler as it arrives, the positions then starting again at 0.
void http_connection::on_read(std::uint64_t attempt, const error_code& ec, std::size_t bytes) {
  PELMO_ASSERT_ON(m_ios.get_executor().running_in_this_thread());
  if (ec == asio::error::operation_aborted || stale(attempt)) return;

  // A TLS peer that closes without a close_notify ends the stream the same way.
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    // With the head complete, end of stream can finish an answer whose length is not given.
    if (m_bottled && m_parser.header_finished()) {
      // An answer whose body runs to the end of the connection is now complete.
      m_parser.feed_eof();
      return callback(asio::error::eof, m_parser.body());
    }
    return callback(asio::error::eof, {});
  }
  if (ec) return callback(ec, {});

  m_read_pos += static_cast<int>(bytes);
  // Streaming restarts the read clock on every piece further down; bottled does so only when the
  // request asks.
  if (m_bottled && m_request.read_timeout_restarts && bytes > 0) m_last_receive = clock::now();
  if (m_bottled || !m_parser.header_finished()) {
    error_code parse_ec;
    m_parsed_pos += static_cast<int>(
        m_parser.feed({m_recvbuffer.data() + m_parsed_pos, m_read_pos - m_parsed_pos}, parse_ec));
    if (parse_ec) return callback(lt::errors::http_parse_error, {});
  }

  // Checked once per answer: a non-redirect status sets m_redirects to 0, so later reads skip
  // this.
  if (m_redirects > 0 && m_parser.header_finished()) {
    const int code = m_parser.status_code();
    if (code >= 300 && code < 400) return redirect();
    m_redirects = 0;
  }

  if (!m_bottled && m_parser.header_finished()) {
    if (m_read_pos > m_parsed_pos) {
      callback({}, {m_recvbuffer.data() + m_parsed_pos, m_read_pos - m_parsed_pos});
      // The handler may have closed the connection or sent another request.
      if (stale(attempt)) return;
    }
    m_read_pos = 0;
    m_parsed_pos = 0;
    m_last_receive = clock::now();
  } else if (m_bottled && m_parser.finished()) {
    return callback({}, m_parser.body());
  }

  // A full buffer doubles, capped at max_size: with max_size 10000 it goes 4096, 8192, 10000, and
  // reaching 10000 reports file_too_large.
  if (m_read_pos == static_cast<int>(m_recvbuffer.size()))
    m_recvbuffer.resize(static_cast<std::size_t>(
        std::min<std::int64_t>(std::int64_t(m_read_pos) * 2, m_request.max_size)));
  if (m_read_pos >= m_request.max_size)
    return callback(boost::system::errc::make_error_code(boost::system::errc::file_too_large), {});
  start_read(attempt);
}

// The Location is resolved against the current URL; a step from https down to http is refused.
// send() then runs on this same object, so the redirect begins a new attempt with a new socket.
void http_connection::redirect() {
  const std::string location = m_parser.header("location");
  if (location.empty()) return callback(lt::errors::http_missing_location, {});

  const std::string target = resolve_redirect_location(m_request.url, location);
  error_code ec;
  const url_parts from = split_url(m_request.url, ec);
  const url_parts to = split_url(target, ec);
  if (from.scheme == "https" && to.scheme == "http")
    return callback(http_errors::insecure_redirect, {});

  // A copy, so method, headers, body and proxy carry over to the next request.
  http_request next = m_request;
  next.url = target;
  next.redirects = m_redirects - 1;
  // Credentials, our own or the URL's, go along only to the same origin.
  next.authorization = same_origin(m_request.url, target) ? m_auth : std::string();
  close_socket();
  send(std::move(next));
}

void http_connection::callback(error_code ec, lt::span<const char> data) {
  // Once the request has ended, or the connection is closed, later results are dropped, so each
  // request ends once.
  if (!under_way()) return;
  std::vector<char> inflated;
  if (m_bottled && m_parser.header_finished()) {
    if (!data.empty()) {
      const std::string coding = pelmo::session::ascii_lower(m_parser.header("content-encoding"));
      if (coding == "gzip" || coding == "x-gzip") {
        error_code inflate_ec;
        // Inflation is capped at max_size like the raw body.
        inflate_gzip(data, inflated, m_request.max_size, inflate_ec);
        // The undecoded body goes along with the error.
        if (inflate_ec) return finish(inflate_ec, data);
        data = {inflated.data(), static_cast<std::ptrdiff_t>(inflated.size())};
      }
    }
    // A complete answer needs no word about how the connection ended; other
    // errors (a missing Location, say) stand.
    if (m_parser.finished() && ec == asio::error::eof) ec.clear();
  }
  finish(ec, data);
}

void http_connection::finish(const error_code& ec, lt::span<const char> data) {
  // A streaming piece keeps the request (and its time-outs) going.
  if (ec || m_bottled) {
    must_move(http_event::end);
    // Operations still pending for this request end without a word.
    ++m_attempt;
    ++m_timer_generation;
    m_timer.cancel();
    close_socket();
  }
  if (!m_handler) return;
  // A copy: the handler may close() this connection, which drops m_handler.
  const http_response_handler handler = m_handler;
  handler(ec, m_parser, data, *this);
}

void http_connection::close(bool force) {
  // Refused only when already closed, so a second close() does nothing.
  if (!move(http_event::close)) return;
  // Unless forced, both directions are shut down before the socket closes.
  if (!force && m_stream && m_stream->socket.is_open()) {
    error_code ignored;
    m_stream->socket.shutdown(tcp::socket::shutdown_both, ignored);
  }
  close_socket();
  ++m_timer_generation;
  m_timer.cancel();
  m_hostname.clear();
  m_port = 0;
  m_handler = nullptr;
  m_filter_handler = nullptr;
}

void http_connection::close_socket() {
  if (!m_stream) return;
  error_code ignored;
  m_stream->socket.close(ignored);
}

// A weak pointer, so a waiting timer never keeps the connection alive; the generation lets a newer
// arm_timer or a cancel make this wait stale.
void http_connection::arm_timer(clock::time_point expiry) {
  const std::uint64_t generation = ++m_timer_generation;
  m_timer.expires_at(expiry);
  m_timer.async_wait([weak = weak_from_this(), generation](const error_code& ec) {
    on_timeout(weak, generation, ec);
  });
}

// Two deadlines: the whole timeout from m_start_time and the read timeout from m_last_receive.
// With a 60 s timeout, 12 s without data or 60 s in all expires it. While either is still ahead,
// the timer is armed again for the earlier one.
void http_connection::on_timeout(const std::weak_ptr<http_connection>& weak,
                                 std::uint64_t generation, const error_code& ec) {
  const auto self = weak.lock();
  if (!self || ec == asio::error::operation_aborted) return;
  PELMO_ASSERT_ON(self->m_ios.get_executor().running_in_this_thread());
  if (generation != self->m_timer_generation || !self->under_way()) return;

  const auto now = clock::now();
  if (self->m_start_time + self->m_request.timeout <= now ||
      self->m_last_receive + self->m_read_timeout <= now) {
    // Another address is tried only while connecting: once the request is out,
    // sending it again elsewhere could repeat it.
    if (self->m_state == http_state::connecting &&
        self->m_next_ep < static_cast<int>(self->m_endpoints.size())) {
      self->m_start_time = self->m_last_receive = now;
      self->connect();
    } else {
      return self->callback(lt::errors::timed_out, {});
    }
  }
  self->arm_timer(std::min(self->m_last_receive + self->m_read_timeout,
                           self->m_start_time + self->m_request.timeout));
}

}  // namespace pelmo::net
