#pragma once
// Splitting URLs for the outgoing HTTP client and resolving redirect locations
// against the URL that was asked for. Free functions, any thread.
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

namespace pelmo::net {

struct url_parts {
  std::string scheme;    // lower case
  std::string userinfo;  // "user:password" as written, empty when absent
  std::string host;      // an IPv6 address without its brackets
  int port = -1;         // -1 when the URL names none
  std::string path;      // "/" at least, query included, fragment dropped
};

// Splits "scheme://[userinfo@]host[:port][/path][?query][#fragment]". Sets
// `ec` to the engine's URL parse error for anything else, including URLs with
// blanks or control characters (they would end up in the request head).
url_parts split_url(std::string_view url, boost::system::error_code& ec);

// The host as it is written in a URL or a "Host" line: IPv6 in brackets.
std::string url_host(const std::string& host);

// The absolute URL a redirect's Location leads to, seen from `referrer`:
// absolute locations stay, "//host/..." takes the referrer's scheme, "/path"
// its scheme and authority, "?query" its path, and anything else replaces the
// last segment of its path.
std::string resolve_redirect_location(std::string_view referrer, std::string_view location);

}  // namespace pelmo::net
