#pragma once
// The proxy an outgoing HTTP request goes through, as the engine's settings name
// it. A plain value; copied by every connection that uses it.
#include <cstdint>
#include <string>

#include <libtorrent/settings_pack.hpp>

namespace pelmo::net {

struct proxy_settings {
  std::string hostname;
  std::string username;
  std::string password;
  // none, http, http_pw, socks5 and socks5_pw are supported.
  lt::settings_pack::proxy_type_t type = lt::settings_pack::none;
  std::uint16_t port = 0;
  // SOCKS5: let the proxy resolve host names (no local lookup).
  bool proxy_hostnames = true;
  bool proxy_peer_connections = true;
  bool proxy_tracker_connections = true;
};

}  // namespace pelmo::net
