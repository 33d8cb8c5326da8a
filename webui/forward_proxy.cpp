#include "webui/forward_proxy.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <civetweb.h>
#include <boost/asio/io_context.hpp>

#include "session/ascii.hpp"
#include "session/endpoints.hpp"
#include "session/http_connection.hpp"
#include "session/http_url.hpp"
#include "session/resolver.hpp"
#include "session/web_text.hpp"
#include "webui/http_answer.hpp"
#include "webui/http_server.hpp"

namespace {

constexpr const char* analytics_entry = "analytics_collector";
constexpr const char* nubel_entry = "nubel_collector";

// Request headers that may leave the machine (compared without regard to case).
const char* const forwarded_headers[] = {"accept", "accept-language", "content-type", "origin",
                                         "user-agent"};

// Answer headers the local server sets itself, or that would leak or mislead.
bool dropped_answer_header(const std::string& lower_name) {
  return lower_name.rfind("access-control-", 0) == 0 || lower_name == "set-cookie" ||
         lower_name == "set-cookie2" || lower_name == "content-length" ||
         lower_name == "transfer-encoding" || lower_name == "connection" ||
         lower_name == "keep-alive" || lower_name == "content-encoding";
}

void send_empty(mg_connection* conn, const char* status) { http_answer(status).cors().send(conn); }

struct relayed_answer {
  int status = 0;
  std::string message;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// One outside request on a network context of its own; none when the host could
// not be reached or its answer was not complete and readable.
std::optional<relayed_answer> fetch(const std::string& host, int port, bool tls,
                                    const std::string& method, std::string request) {
  std::optional<relayed_answer> result;
  boost::asio::io_context ios;
  pelmo::resolver resolver(ios);
  auto done = [&result](const boost::system::error_code& ec, const pelmo::http_parser& parser,
                        lt::span<const char> body, pelmo::http_connection&) {
    if (ec || !parser.header_finished()) return;
    relayed_answer answer;
    answer.status = parser.status_code();
    answer.message = parser.message();
    answer.headers = parser.headers();
    answer.body.assign(body.data(), static_cast<std::size_t>(body.size()));
    result = std::move(answer);
  };
  auto connection = std::make_shared<pelmo::http_connection>(ios, resolver, done, true,
                                                             http_proxy::max_answer_size);
  connection->send_buffer = std::move(request);
  connection->set_method(method);
  connection->start(host, port, http_proxy::forward_timeout, 0, nullptr, tls, /*redirects=*/0);
  ios.run();
  connection.reset();
  return result;
}

std::optional<std::int64_t> content_length_of(const relayed_answer& answer) {
  for (const auto& [name, value] : answer.headers)
    if (equals_nocase(name, "content-length")) return parse_decimal(value);
  return std::nullopt;
}

}  // namespace

std::string proxy_targets::authority_of(const std::string& base_url) {
  boost::system::error_code ec;
  const pelmo::url_parts parts = pelmo::split_url(base_url, ec);
  if (ec || parts.host.empty()) return std::string();
  std::string authority = ascii_lower(parts.host);
  if (parts.port > 0) authority += ":" + std::to_string(parts.port);
  return authority;
}

proxy_targets proxy_targets::from_endpoints() {
  return {authority_of(endpoints::get(analytics_entry)), authority_of(endpoints::get(nubel_entry))};
}

bool proxy_targets::allows(const std::string& host) const {
  // The exact authority: no name under a collector, no trailing dot.
  const std::string lower = ascii_lower(host);
  return !lower.empty() && (lower == analytics || lower == nubel);
}

namespace {

bool is_control_byte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

bool request_line_path(const std::string& decoded, std::string& out) {
  if (std::any_of(decoded.begin(), decoded.end(), is_control_byte)) return false;
  out = pelmo::percent_encode(decoded, "/");
  return true;
}

bool request_line_query(const std::string& query, std::string& out) {
  auto is_hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  out.clear();
  for (std::size_t i = 0; i < query.size(); ++i) {
    const char c = query[i];
    if (is_control_byte(c)) return false;
    // What a query may hold as it is: unreserved, sub-delims, ":", "@", "/", "?"
    // and escapes that are complete.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::strchr("-._~!$&'()*+,;=:@/?", c) != nullptr;
    const bool escape =
        c == '%' && i + 2 < query.size() && is_hex(query[i + 1]) && is_hex(query[i + 2]);
    out +=
        plain || escape ? std::string(1, c) : pelmo::percent_encode(std::string_view(&c, 1), "/");
  }
  return true;
}

}  // namespace

std::string strip_secret_arguments(const std::string& query) {
  std::string out;
  for (std::string_view piece : pelmo::query_pieces(query)) {
    const std::string_view name = piece.substr(0, piece.find('='));
    if (name == "token" || name == "localauth") continue;
    if (!out.empty()) out += '&';
    out += piece;
  }
  return out;
}

http_proxy::http_proxy(const libtorrent::auth_interface* users, proxy_targets targets)
    : m_users(users), m_targets(std::move(targets)) {}

bool http_proxy::handle_http(mg_connection* conn, const mg_request_info* request) {
  if (request == nullptr || request->local_uri == nullptr) return false;
  std::string path = request->local_uri;
  if (!starts_with_nocase(path, "/http_proxy") && !starts_with_nocase(path, "/https_proxy"))
    return false;

  const std::size_t gping = path.find("gping");
  if (gping != std::string::npos) {
    if (m_targets.analytics.empty()) {
      send_empty(conn, "502 Bad Gateway");
      return true;
    }
    path.replace(gping, 5, m_targets.analytics + "/collect");
  }

  if (is_options_request(request)) {
    send_preflight_response(conn, {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH"});
    return true;
  }

  const std::string token = m_users != nullptr ? m_users->api_token() : std::string();
  if (token.empty() || !libtorrent::auth::token_matches(
                           request->query_string, mg_get_header(conn, "X-Kavri-Token"), token)) {
    http_answer("400 Invalid Request (invalid token)")
        .cors()
        .content_length_here()
        .header("Connection", "close")
        .send(conn);
    return true;
  }

  // "/<scheme word>/<host>/<rest>"; the path came decoded, so whatever it holds
  // goes out encoded again, and a control byte (which would end the request line
  // at the collector) is refused.
  const std::size_t second = path.find('/', 1);
  const std::size_t third =
      second == std::string::npos ? std::string::npos : path.find('/', second + 1);
  if (second == std::string::npos || third == std::string::npos) {
    send_empty(conn, "400 Bad Request");
    return true;
  }
  const std::string scheme = path.substr(1, second - 1);
  const std::string host = ascii_lower(path.substr(second + 1, third - second - 1));
  const bool tls = scheme == "https_proxy";

  if (!m_targets.allows(host)) {
    send_forbidden(conn);
    return true;
  }
  std::string host_name = host;
  int port = tls ? 443 : 80;
  const std::size_t colon = host.rfind(':');
  if (colon != std::string::npos) {
    host_name = host.substr(0, colon);
    port = pelmo::leading_int(host.substr(colon + 1));
    if (port <= 0 || port > 65535) {
      send_empty(conn, "400 Bad Request");
      return true;
    }
  }

  std::string rest;
  std::string query;
  if (!request_line_path(path.substr(third + 1), rest) ||
      !request_line_query(
          strip_secret_arguments(request->query_string != nullptr ? request->query_string : ""),
          query)) {
    send_empty(conn, "400 Bad Request");
    return true;
  }
  std::string head = std::string(request->request_method) + " /" + rest;
  if (!query.empty()) head += "?" + query;
  head += " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";

  long long body_length = -1;
  for (int i = 0; i < request->num_headers; ++i) {
    const std::string name = request->http_headers[i].name;
    const std::string value = request->http_headers[i].value;
    const std::string lower = ascii_lower(name);
    if (lower == "content-length") {
      char* stop = nullptr;
      body_length = std::strtoll(value.c_str(), &stop, 10);
      if (value.empty() || *stop != '\0' || body_length < 0) {
        send_empty(conn, "400 Bad Request");
        return true;
      }
      continue;
    }
    for (const char* allowed : forwarded_headers)
      if (lower == allowed) head += name + ": " + value + "\r\n";
  }
  if (body_length > static_cast<long long>(max_request_body)) {
    send_empty(conn, "413 Payload Too Large");
    return true;
  }
  std::string body;
  if (body_length >= 0) {
    head += "Content-Length: " + std::to_string(body_length) + "\r\n";
    body.resize(static_cast<std::size_t>(body_length));
    if (body_length > 0 && read_request_body(conn, body.data(), body.size()) != body.size()) {
      send_empty(conn, "400 Bad Request");
      return true;
    }
  }

  const std::string method = request->request_method;
  std::optional<relayed_answer> answer = fetch(host_name, port, tls, method, head + "\r\n" + body);
  if (!answer) {
    send_empty(conn, "502 Bad Gateway");
    return true;
  }
  http_answer relayed(std::to_string(answer->status) + " " + answer->message);
  relayed.cors();
  for (const auto& [name, value] : answer->headers)
    if (!dropped_answer_header(ascii_lower(name))) relayed.header(name, value);
  if (method == "HEAD") {
    // No body came; the length the collector announced goes along.
    const std::optional<std::int64_t> length = content_length_of(*answer);
    relayed.send_head(conn, length);
    return true;
  }
  relayed.send(conn, answer->body);
  return true;
}
