/*
 * Judges a web request's credentials and returns its user's permission set, or null when refused.
 * parse_http_auth copies the connection's headers, query and address into a sign_in_request, marks
 * whether another site's page sent it, and hands it to find_request_permissions. That function
 * tries basic authorization first; otherwise it tries the "localauth" query value as a password
 * and then as a launch code matched with the session cookie. The local API set is refused to any
 * non-loopback address. redeem_launch_request turns a loopback launch code into a session cookie
 * and its set.
 */
#include "serving/request_credentials.hpp"

#include <string.h>
#include <strings.h>

#include <string_view>

#include <civetweb.h>

#include "serving/http_answer.hpp"
#include "session/socket_address.hpp"
#include "session/web_text.hpp"

namespace pelmo::serving {

namespace {

// The buffer the server library's reader would need: "user:password" at most 127
// bytes.
constexpr std::size_t localauth_capacity = 128;

// The "user:secret" pair of a "localauth" query value: a password or a launch code.
bool read_localauth(const char* query, std::string& user, std::string& secret) {
  std::string value;
  // False when the value is absent or has no colon.
  return pelmo::session::read_query_var(query, "localauth", localauth_capacity, value) &&
         split_user_password(value, user, secret);
}

std::string session_cookie(const char* cookie_header) {
  return pelmo::session::cookie_value(cookie_header != nullptr ? cookie_header : "",
                                      auth::session_cookie_name);
}

sign_in_source source_of(const sign_in_request& request) {
  return {request.remote_addr != nullptr ? request.remote_addr : "", request.loopback_peer};
}

// "scheme://host[:port]" of a URL; empty when it has none.
std::string_view origin_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  return url.substr(0, url.find_first_of("/?#", scheme_end + 3));
}

}  // namespace

bool foreign_site_request(const char* fetch_site, const char* origin, const char* referer,
                          const char* host) {
  const std::string own = host != nullptr ? "http://" + std::string(host) : std::string();
  const auto ours = [&](std::string_view site) {
    return is_allowed_origin(site) || (!own.empty() && site == own);
  };
  // A present Origin decides alone, whatever Sec-Fetch-Site says.
  if (origin != nullptr) return !ours(origin);
  // Requests a page makes without CORS (an image, a form) carry no Origin; the
  // Referer still names the page's site unless the page hid it.
  if (referer != nullptr) return !ours(origin_of(referer));
  // "same-origin", "none" or no header at all count as not foreign.
  return fetch_site != nullptr && (::strcasecmp(fetch_site, "cross-site") == 0 ||
                                   ::strcasecmp(fetch_site, "same-site") == 0);
}

const permissions_interface* find_request_permissions(const char* authorization, const char* query,
                                                      const char* remote_addr,
                                                      auth_interface& users,
                                                      const char* cookie_header) {
  // Left with from_foreign_site false and no loopback_peer.
  sign_in_request request;
  request.authorization = authorization;
  request.query = query;
  request.remote_addr = remote_addr;
  request.cookie_header = cookie_header;
  return find_request_permissions(request, users);
}

const permissions_interface* find_request_permissions(const sign_in_request& request,
                                                      auth_interface& users) {
  const permissions_interface* set = nullptr;
  if (request.authorization != nullptr) {
    // "basic " is matched case-insensitively anywhere in the header, not only at its start; its 6
    // characters and any further blanks are skipped below.
    const char* scheme = ::strcasestr(request.authorization, "basic ");
    if (scheme == nullptr) return nullptr;
    const char* p = scheme + 6;
    while (*p == ' ' || *p == '\t') ++p;
    const std::string decoded = pelmo::session::base64_decode_lenient(p);
    const auto colon = decoded.find(':');
    // Split at the first colon, so the password may hold colons: "alice:a:b" gives user "alice",
    // password "a:b".
    if (colon == std::string::npos) return nullptr;
    // Not the user's own attempt: neither checked nor counted.
    if (request.from_foreign_site) return nullptr;
    set = users.sign_in(decoded.substr(0, colon), decoded.substr(colon + 1), source_of(request));
  } else if (request.query != nullptr) {
    std::string user;
    std::string password;
    if (!read_localauth(request.query, user, password)) return nullptr;
    if (!request.from_foreign_site) set = users.sign_in(user, password, source_of(request));
    // When the password check fails or is skipped for a foreign site, the secret is still tried as
    // a launch code bound to the request's session cookie.
    if (set == nullptr)
      set = users.find_launch_session(user, password, session_cookie(request.cookie_header));
  } else {
    return nullptr;
  }
  // The local user's set is only for this machine.
  if (set == &localapi_permissions && !session::is_loopback_address(request.remote_addr))
    return nullptr;
  return set;
}

const permissions_interface* parse_http_auth(const mg_connection* conn, auth_interface& users) {
  const mg_request_info* info = mg_get_request_info(conn);
  // Without request info there is nothing to judge.
  if (info == nullptr) return nullptr;
  sign_in_request request;
  request.authorization = mg_get_header(conn, "authorization");
  request.query = info->query_string;
  request.remote_addr = info->remote_addr;
  request.cookie_header = mg_get_header(conn, "Cookie");
  request.from_foreign_site =
      foreign_site_request(mg_get_header(conn, "Sec-Fetch-Site"), mg_get_header(conn, "Origin"),
                           mg_get_header(conn, "Referer"), mg_get_header(conn, "Host"));
  request.loopback_peer = [conn] { return loopback_peer(conn); };
  return find_request_permissions(request, users);
}

const permissions_interface* redeem_launch_request(const mg_connection* conn, auth_interface& users,
                                                   std::string& cookie) {
  // Cleared first so that every refusal leaves `cookie` empty.
  cookie.clear();
  const mg_request_info* info = mg_get_request_info(conn);
  if (info == nullptr || info->query_string == nullptr) return nullptr;
  if (mg_get_header(conn, "authorization") != nullptr ||
      !session::is_loopback_address(info->remote_addr))
    return nullptr;
  std::string user;
  std::string code;
  if (!read_localauth(info->query_string, user, code)) return nullptr;
  cookie = users.redeem_launch_code(user, code, session_cookie(mg_get_header(conn, "Cookie")),
                                    {info->remote_addr, [conn] { return loopback_peer(conn); }});
  // An empty cookie means the code was not redeemed; otherwise the set is found with the new
  // cookie, as later requests will present it.
  if (cookie.empty()) return nullptr;
  return users.find_launch_session(user, code, cookie);
}

bool split_user_password(const std::string& text, std::string& user, std::string& password) {
  // On false, `user` and `password` keep their old values; ":x" still succeeds with an empty user.
  if (text.empty()) return false;
  const auto colon = text.find(':');
  if (colon == std::string::npos) return false;
  user = text.substr(0, colon);
  password = text.substr(colon + 1);
  return true;
}

}  // namespace pelmo::serving
