/*
 * Splits absolute URLs into scheme, userinfo, host, port and path with plain string searches, and
 * resolves redirect targets against the referrer. scheme_length serves both functions: split_url
 * requires a scheme followed by "://", and resolve_redirect_location uses it to tell absolute
 * locations from relative ones and to find where the referrer's authority begins.
 */
#include "net/http_url.hpp"

#include <algorithm>
#include <cctype>

#include <libtorrent/error_code.hpp>

#include "session/ascii.hpp"

namespace pelmo::net {

namespace {

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// Length of a leading "scheme:" (without the colon), 0 when there is none.
std::size_t scheme_length(std::string_view url) {
  if (url.empty() || !std::isalpha(static_cast<unsigned char>(url[0]))) return 0;
  std::size_t i = 1;
  while (i < url.size() && is_scheme_char(url[i])) ++i;
  return i < url.size() && url[i] == ':' ? i : 0;
}

bool parse_port(std::string_view text, int& port) {
  // Longer text cannot be a port, and refusing it here keeps long digit runs out of the numeric
  // parse.
  if (text.size() > 5) return false;
  const std::optional<std::int64_t> value = pelmo::session::parse_decimal(text);
  if (!value || *value < 1 || *value > 65535) return false;
  port = static_cast<int>(*value);
  return true;
}

}  // namespace

url_parts split_url(std::string_view url, boost::system::error_code& ec) {
  ec.clear();
  url_parts parts;
  const auto fail = [&] {
    ec = lt::errors::url_parse_error;
    return url_parts{};
  };
  // Bytes from 0x80 up pass, because the cast makes them large unsigned values.
  if (std::any_of(url.begin(), url.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }))
    return fail();

  const std::size_t scheme_end = scheme_length(url);
  if (scheme_end == 0 || url.substr(scheme_end, 3) != "://") return fail();
  parts.scheme = std::string(url.substr(0, scheme_end));
  parts.scheme = pelmo::session::ascii_lower(std::move(parts.scheme));

  std::string_view rest = url.substr(scheme_end + 3);
  // The authority ends at the first '/', '?' or '#': "a.b:81?q" gives authority "a.b:81" and tail
  // "?q".
  const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail = rest.substr(authority_end);

  // The last '@' splits, so "u@x@h" yields userinfo "u@x" and host "h".
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    parts.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }

  std::string_view port_text;
  bool has_port = false;
  // Only ":port" may follow the bracket: "[::1]:8080" gives host "::1", and "[::1]x" fails.
  if (!authority.empty() && authority[0] == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail();
    parts.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail();
      port_text = after.substr(1);
      has_port = true;
    }
  } else {
    // The first colon starts the port, so "h:1:2" hands "1:2" to parse_port, which refuses it.
    const std::size_t colon = authority.find(':');
    parts.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      has_port = true;
    }
  }
  if (parts.host.empty()) return fail();
  if (has_port && !parse_port(port_text, parts.port)) return fail();

  // A tail that is empty or starts with '?' gets a leading slash: "?q" becomes "/?q".
  tail = tail.substr(0, std::min(tail.find('#'), tail.size()));
  if (tail.empty() || tail[0] != '/')
    parts.path = "/" + std::string(tail);
  else
    parts.path = std::string(tail);
  return parts;
}

std::string url_host(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::string resolve_redirect_location(std::string_view referrer, std::string_view location) {
  if (scheme_length(location) != 0) return std::string(location);

  referrer = referrer.substr(0, std::min(referrer.find('#'), referrer.size()));
  const std::size_t scheme_end = scheme_length(referrer);
  if (location.substr(0, 2) == "//")
    return std::string(referrer.substr(0, scheme_end + 1)) + std::string(location);

  // The referrer split into scheme://authority and path-with-query.
  std::size_t authority_begin = scheme_end + 1;
  if (referrer.substr(authority_begin, 2) == "//") authority_begin += 2;
  const std::size_t path_begin =
      std::min(referrer.find_first_of("/?", authority_begin), referrer.size());
  const std::string_view origin = referrer.substr(0, path_begin);
  std::string_view path = referrer.substr(path_begin);
  path = path.substr(0, std::min(path.find('?'), path.size()));
  if (path.empty()) path = "/";

  if (location.empty()) return std::string(referrer);
  if (location[0] == '/') return std::string(origin) + std::string(location);
  if (location[0] == '?') return std::string(origin) + std::string(path) + std::string(location);
  const std::size_t last_slash = path.rfind('/');
  return std::string(origin) + std::string(path.substr(0, last_slash + 1)) + std::string(location);
}

}  // namespace pelmo::net
