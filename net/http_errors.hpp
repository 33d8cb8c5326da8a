#pragma once
// Error codes of the outgoing HTTP client that the engine's own categories do not
// cover: refused redirects and proxy hand-shakes. Free functions, any thread.
#include <boost/system/error_code.hpp>

namespace pelmo::net {

namespace http_errors {

enum error_code_enum {
  no_error = 0,
  // A redirect would leave TLS for a plain connection.
  insecure_redirect,
  // The proxy answered its hand-shake with something it does not allow.
  proxy_handshake_failed,
  // The proxy refused our credentials (or wants some we do not have).
  proxy_auth_failed,
  // The proxy could not open the tunnel to the host.
  proxy_refused,
  // SOCKS4 and I2P proxies are not supported.
  unsupported_proxy_type,
};

boost::system::error_code make_error_code(error_code_enum e);

}  // namespace http_errors

const boost::system::error_category& http_client_category();

}  // namespace pelmo::net

namespace boost {
namespace system {
template <>
struct is_error_code_enum<pelmo::net::http_errors::error_code_enum> : std::true_type {};
}  // namespace system
}  // namespace boost
