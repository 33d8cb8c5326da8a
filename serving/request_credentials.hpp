#pragma once
// The credentials of a web server request, judged by an authenticator: basic
// authorization, else the "localauth" query argument (a password, or a launch
// code with the session cookie it was redeemed for).
//
// Some sign-ins are no guess of anyone's and are refused unchecked and
// uncounted: one sent by a page of a site the server does not serve, and those
// the authenticator refuses so (see sign_in_throttle).
//
// Plain functions of the request; any worker thread.
#include <functional>
#include <string>

#include "serving/auth.hpp"
#include "serving/permissions.hpp"
#include "serving/request_peer.hpp"
#include "serving/sign_in_throttle.hpp"

struct mg_connection;

namespace pelmo::serving {

// The permission set of the request's user; null when refused.
const permissions_interface* parse_http_auth(const mg_connection* conn, auth_interface& users);

// The parts of a request its credentials are judged by; null texts are absent.
struct sign_in_request {
  const char* authorization = nullptr;                  // the "authorization" header
  const char* query = nullptr;                          // the query string
  const char* remote_addr = nullptr;                    // the client's address as text
  const char* cookie_header = nullptr;                  // the "Cookie" header
  bool from_foreign_site = false;                       // see foreign_site_request()
  std::function<session::socket_peer()> loopback_peer;  // see sign_in_source
};
// The same rules over the request's parts.
const permissions_interface* find_request_permissions(const sign_in_request& request,
                                                      auth_interface& users);
// As above for a client told by its address, from no foreign site.
const permissions_interface* find_request_permissions(const char* authorization, const char* query,
                                                      const char* remote_addr,
                                                      auth_interface& users,
                                                      const char* cookie_header = nullptr);
// Whether a browser sent the request for a page of a site that is neither one
// of the allowed origins nor the request's own ("http://" and its "Host"): its
// "Origin", else its "Referer"'s origin, is another, whatever "Sec-Fetch-Site"
// says (older browsers send none). Without either, it is when "Sec-Fetch-Site"
// says cross-site or same-site (a page that hid its address); other clients
// send none of them.
bool foreign_site_request(const char* fetch_site, const char* origin, const char* referer,
                          const char* host);
// Redeems the launch code of a token page request's "localauth" argument (from
// loopback only, without an "authorization" header; the authenticator decides
// whose socket may): the local user's set, with `cookie` set to the session
// cookie value to hand to the browser; null when the request carries no
// redeemable code.
const permissions_interface* redeem_launch_request(const mg_connection* conn, auth_interface& users,
                                                   std::string& cookie);

bool split_user_password(const std::string& text, std::string& user, std::string& password);

}  // namespace pelmo::serving
