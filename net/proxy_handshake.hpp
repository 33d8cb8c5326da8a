#pragma once
// Opening a tunnel through a proxy on a socket already connected to it: SOCKS5
// CONNECT (RFC 1928, user name and password per RFC 1929) and HTTP CONNECT. Runs
// on the socket's network context; `done` is called there exactly once. The
// caller keeps the socket alive until then and ends a hand-shake early by closing
// the socket.
#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "net/proxy_settings.hpp"

namespace pelmo::net {

using handshake_handler = std::function<void(const boost::system::error_code&)>;

// Asks the proxy to connect to `host` and `port`. `host` is a name or an address
// in text form; a SOCKS5 proxy gets an address as such and a name as a domain.
void async_socks5_handshake(boost::asio::ip::tcp::socket& socket, const proxy_settings& proxy,
                            const std::string& host, std::uint16_t port, handshake_handler done);

void async_http_connect_handshake(boost::asio::ip::tcp::socket& socket, const proxy_settings& proxy,
                                  const std::string& host, std::uint16_t port,
                                  handshake_handler done);

}  // namespace pelmo::net
