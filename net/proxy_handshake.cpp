/*
 * Two small state machines, each owned through shared_ptr, drive asynchronous writes and reads on
 * the caller's socket. Every completion handler captures shared_from_this, so an object lives
 * until its last step returns without starting another operation. The SOCKS5 one goes greeting,
 * method choice, optional credentials, connect request, reply and bound address; the HTTP one
 * sends a CONNECT head and reads the answer up to its blank line. Each ends through finish(),
 * which moves m_done out so the handler runs at most once.
 */
#include "net/proxy_handshake.hpp"

#include <array>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "net/http_errors.hpp"
#include "net/http_url.hpp"
#include "session/web_text.hpp"

namespace pelmo::net {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

class socks5_handshake : public std::enable_shared_from_this<socks5_handshake> {
 public:
  // Credentials and host are copied, so the caller's proxy_settings and host string need not
  // outlive this call.
  socks5_handshake(asio::ip::tcp::socket& socket, const proxy_settings& proxy, std::string host,
                   std::uint16_t port, handshake_handler done)
      : m_socket(socket),
        m_with_password(proxy.type == lt::settings_pack::socks5_pw),
        m_username(proxy.username),
        m_password(proxy.password),
        m_host(std::move(host)),
        m_port(port),
        m_done(std::move(done)) {}

  // Greeting: version 5, the count of offered methods, then the methods themselves, 0 for no
  // authentication and 2 for user name and password; 2 is offered only for socks5_pw.
  void run() {
    if (m_with_password)
      m_out = {5, 2, 0, 2};
    else
      m_out = {5, 1, 0};
    write_then(&socks5_handshake::read_method);
  }

 private:
  using step = void (socks5_handshake::*)();

  // m_out must stay untouched until the write completes; the next step is then called as a member
  // pointer on the object the handler keeps alive.
  void write_then(step next) {
    asio::async_write(m_socket, asio::buffer(m_out),
                      [self = shared_from_this(), next](const error_code& ec, std::size_t) {
                        if (ec) return self->finish(ec);
                        (self.get()->*next)();
                      });
  }

  // m_in is resized to exactly n, and async_read completes only once all n bytes have arrived or
  // an error occurs.
  void read_then(std::size_t n, step next) {
    m_in.resize(n);
    asio::async_read(m_socket, asio::buffer(m_in),
                     [self = shared_from_this(), next](const error_code& ec, std::size_t) {
                       if (ec) return self->finish(ec);
                       (self.get()->*next)();
                     });
  }

  void read_method() { read_then(2, &socks5_handshake::on_method); }

  // The proxy's chosen method is in the second byte; 0xff means none was acceptable, and a method
  // 2 that was never offered falls through to handshake_failed.
  void on_method() {
    if (m_in[0] != 5) return finish(http_errors::proxy_handshake_failed);
    if (m_in[1] == 0) return send_request();
    if (m_in[1] == 2 && m_with_password) return send_credentials();
    if (m_in[1] == 0xff) return finish(http_errors::proxy_auth_failed);
    finish(http_errors::proxy_handshake_failed);
  }

  // Each length travels in one byte, hence the 255 limit: user "bob" and password "pw" give 1, 3,
  // 'b', 'o', 'b', 2, 'p', 'w'.
  void send_credentials() {
    if (m_username.size() > 255 || m_password.size() > 255)
      return finish(http_errors::proxy_auth_failed);
    m_out = {1, static_cast<std::uint8_t>(m_username.size())};
    m_out.insert(m_out.end(), m_username.begin(), m_username.end());
    m_out.push_back(static_cast<std::uint8_t>(m_password.size()));
    m_out.insert(m_out.end(), m_password.begin(), m_password.end());
    write_then(&socks5_handshake::read_auth_status);
  }

  void read_auth_status() { read_then(2, &socks5_handshake::on_auth_status); }

  void on_auth_status() {
    if (m_in[1] != 0) return finish(http_errors::proxy_auth_failed);
    send_request();
  }

  // Request: version 5, command 1 (connect), reserved 0, then address type 1 with 4 bytes, type 4
  // with 16 bytes, or type 3 with a length byte and the name.
  void send_request() {
    m_out = {5, 1, 0};
    error_code ec;
    const auto address = asio::ip::make_address(m_host, ec);
    if (!ec && address.is_v4()) {
      m_out.push_back(1);
      const auto bytes = address.to_v4().to_bytes();
      m_out.insert(m_out.end(), bytes.begin(), bytes.end());
    } else if (!ec) {
      m_out.push_back(4);
      const auto bytes = address.to_v6().to_bytes();
      m_out.insert(m_out.end(), bytes.begin(), bytes.end());
    } else {
      if (m_host.size() > 255) return finish(http_errors::proxy_handshake_failed);
      m_out.push_back(3);
      m_out.push_back(static_cast<std::uint8_t>(m_host.size()));
      m_out.insert(m_out.end(), m_host.begin(), m_host.end());
    }
    // The port goes high byte first: 443 becomes 0x01, 0xBB.
    m_out.push_back(static_cast<std::uint8_t>(m_port >> 8));
    m_out.push_back(static_cast<std::uint8_t>(m_port & 0xff));
    write_then(&socks5_handshake::read_reply);
  }

  void read_reply() { read_then(5, &socks5_handshake::on_reply); }

  // Version, reply code, reserved, address type and the first address byte.
  void on_reply() {
    if (m_in[0] != 5) return finish(http_errors::proxy_handshake_failed);
    if (m_in[1] != 0) return finish(http_errors::proxy_refused);
    std::size_t rest = 0;
    // Four address bytes are 3 + 2 more, and sixteen are 15 + 2; a name of length 11 in m_in[4]
    // needs 11 + 2 = 13 more bytes, the port included.
    switch (m_in[3]) {
      case 1:
        rest = 3 + 2;
        break;
      case 4:
        rest = 15 + 2;
        break;
      case 3:
        rest = m_in[4] + 2u;
        break;
      default:
        return finish(http_errors::proxy_handshake_failed);
    }
    read_then(rest, &socks5_handshake::on_bound_address);
  }

  // The bound address is read only to drain it from the socket; its contents are not used.
  void on_bound_address() { finish({}); }

  void finish(const error_code& ec) {
    auto done = std::move(m_done);
    if (done) done(ec);
  }

  asio::ip::tcp::socket& m_socket;
  bool m_with_password;
  std::string m_username;
  std::string m_password;
  std::string m_host;
  std::uint16_t m_port;
  handshake_handler m_done;
  std::vector<std::uint8_t> m_out;
  std::vector<std::uint8_t> m_in;
};

class http_connect_handshake : public std::enable_shared_from_this<http_connect_handshake> {
 public:
  http_connect_handshake(asio::ip::tcp::socket& socket, handshake_handler done)
      : m_socket(socket), m_done(std::move(done)) {}

  void run(std::string request) {
    m_out = std::move(request);
    asio::async_write(m_socket, asio::buffer(m_out),
                      [self = shared_from_this()](const error_code& ec, std::size_t) {
                        if (ec) return self->finish(ec);
                        self->read_answer();
                      });
  }

 private:
  void read_answer() {
    // The 8192-byte cap makes a head without a blank line end in not_found, which is reported as a
    // failed hand-shake rather than as a read error.
    asio::async_read_until(m_socket, asio::dynamic_buffer(m_in, 8192), "\r\n\r\n",
                           [self = shared_from_this()](const error_code& ec, std::size_t) {
                             if (ec == asio::error::not_found)
                               return self->finish(http_errors::proxy_handshake_failed);
                             if (ec) return self->finish(ec);
                             self->on_answer();
                           });
  }

  // In "HTTP/1.1 200 ..." index 8 is the space and 9 to 11 the code; any 2xx succeeds, 407 means
  // the credentials were refused, anything else counts as refused.
  void on_answer() {
    // "HTTP/1.1 200 Connection established"
    if (m_in.compare(0, 7, "HTTP/1.") != 0 || m_in.size() < 12 || m_in[8] != ' ')
      return finish(http_errors::proxy_handshake_failed);
    const std::string code = m_in.substr(9, 3);
    if (code[0] == '2') return finish({});
    if (code == "407") return finish(http_errors::proxy_auth_failed);
    finish(http_errors::proxy_refused);
  }

  void finish(const error_code& ec) {
    auto done = std::move(m_done);
    if (done) done(ec);
  }

  asio::ip::tcp::socket& m_socket;
  handshake_handler m_done;
  std::string m_out;
  std::string m_in;
};

}  // namespace

void async_socks5_handshake(asio::ip::tcp::socket& socket, const proxy_settings& proxy,
                            const std::string& host, std::uint16_t port, handshake_handler done) {
  std::make_shared<socks5_handshake>(socket, proxy, host, port, std::move(done))->run();
}

void async_http_connect_handshake(asio::ip::tcp::socket& socket, const proxy_settings& proxy,
                                  const std::string& host, std::uint16_t port,
                                  handshake_handler done) {
  // url_host brackets IPv6, giving "[::1]:443"; the same text fills both the request line and
  // Host.
  const std::string target = url_host(host) + ":" + std::to_string(port);
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  // Only http_pw sends credentials, as Basic with "user:password" in base64.
  if (proxy.type == lt::settings_pack::http_pw)
    request += "Proxy-Authorization: Basic " +
               pelmo::session::base64_encode(proxy.username + ":" + proxy.password) + "\r\n";
  request += "\r\n";
  std::make_shared<http_connect_handshake>(socket, std::move(done))->run(std::move(request));
}

}  // namespace pelmo::net
