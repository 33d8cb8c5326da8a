/*
 * Relays a web UI request to one allowed analytics collector and returns the answer. handle_http
 * filters by path prefix, expands "gping", answers preflights and checks the API token.
 * plan_forward then builds the outgoing request: target_url checks the host against proxy_targets
 * and re-encodes the path and query, and forwarded_content copies the allowed headers and reads a
 * bounded body. fetch sends the request synchronously on its own io_context. relay_answer writes
 * back the collector's status, filtered headers and body with CORS lines. Every refusal is a
 * status line returned by these helpers and sent with CORS.
 */
#include "webui/forward_proxy.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <civetweb.h>
#include <boost/asio/io_context.hpp>

#include "net/http_connection.hpp"
#include "net/http_url.hpp"
#include "net/resolver.hpp"
#include "serving/http_answer.hpp"
#include "serving/http_server.hpp"
#include "session/ascii.hpp"
#include "session/endpoints.hpp"
#include "session/web_text.hpp"

namespace pelmo::webui {

namespace {

// These are the names looked up in the outside-endpoints table for each collector's base URL.
constexpr const char* analytics_entry = "analytics_collector";
constexpr const char* nubel_entry = "nubel_collector";

// Request headers that may leave the machine (compared without regard to case).
const char* const forwarded_headers[] = {"accept", "accept-language", "content-type", "origin",
                                         "user-agent"};

// Answer headers the local server sets itself, or that would leak or mislead.
bool dropped_answer_header(const std::string& lower_name) {
  // The name must already be lower case. rfind(..., 0) == 0 is a prefix test, so every name
  // beginning "access-control-" is dropped.
  return lower_name.rfind("access-control-", 0) == 0 || lower_name == "set-cookie" ||
         lower_name == "set-cookie2" || lower_name == "content-length" ||
         lower_name == "transfer-encoding" || lower_name == "connection" ||
         lower_name == "keep-alive" || lower_name == "content-encoding";
}

struct relayed_answer {
  int status = 0;
  std::string message;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// One outside request on a network context of its own; none when the host could
// not be reached or its answer was not complete and readable.
std::optional<relayed_answer> fetch(pelmo::net::http_request request) {
  std::optional<relayed_answer> result;
  // Each call gets a fresh io_context. run() blocks this worker until the connection has no work
  // left, so by the time result is read, done has either run or never will.
  boost::asio::io_context ios;
  pelmo::net::resolver resolver(ios);
  auto done = [&result](const boost::system::error_code& ec, const pelmo::net::http_parser& parser,
                        lt::span<const char> body, pelmo::net::http_connection&) {
    // A transport error or an unfinished header leaves result empty, and handle_http answers that
    // with 502.
    if (ec || !parser.header_finished()) return;
    relayed_answer answer;
    answer.status = parser.status_code();
    answer.message = parser.message();
    answer.headers = parser.headers();
    answer.body.assign(body.data(), static_cast<std::size_t>(body.size()));
    result = std::move(answer);
  };
  auto connection = std::make_shared<pelmo::net::http_connection>(ios, resolver, done);
  connection->send(std::move(request));
  ios.run();
  // The connection is released while ios, which it was built on, still exists.
  connection.reset();
  return result;
}

// Returns the value of the first Content-Length header, matched in any case. It is none when the
// header is absent or parse_decimal rejects it.
std::optional<std::int64_t> content_length_of(const relayed_answer& answer) {
  for (const auto& [name, value] : answer.headers)
    if (pelmo::session::equals_nocase(name, "content-length"))
      return pelmo::session::parse_decimal(value);
  return std::nullopt;
}

}  // namespace

std::string proxy_targets::authority_of(const std::string& base_url) {
  boost::system::error_code ec;
  const pelmo::net::url_parts parts = pelmo::net::split_url(base_url, ec);
  // A URL that fails to parse or has no host gives an empty authority, and allows() never matches
  // one.
  if (ec || parts.host.empty()) return std::string();
  std::string authority = pelmo::session::ascii_lower(pelmo::net::url_host(parts.host));
  // The port is added only when positive. For example, a parsed host "Collect.Example" with port
  // 8443 gives "collect.example:8443".
  if (parts.port > 0) authority += ":" + std::to_string(parts.port);
  return authority;
}

proxy_targets proxy_targets::from_endpoints() {
  return {authority_of(pelmo::session::endpoints::get(analytics_entry)),
          authority_of(pelmo::session::endpoints::get(nubel_entry))};
}

bool proxy_targets::allows(const std::string& host) const {
  // The exact authority: no name under a collector, no trailing dot.
  const std::string lower = pelmo::session::ascii_lower(host);
  // A non-empty host must equal an authority exactly, so an empty collector entry admits nothing.
  return !lower.empty() && (lower == analytics || lower == nubel);
}

namespace {

bool is_control_byte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  // The range includes CR and LF, which would end a request line or header.
  return byte < 0x20 || byte == 0x7f;
}

bool request_line_path(const std::string& decoded, std::string& out) {
  if (std::any_of(decoded.begin(), decoded.end(), is_control_byte)) return false;
  // Only "/" stays literal. Every other reserved byte, "%" included, is encoded again, because
  // this text arrived decoded.
  out = pelmo::session::percent_encode(decoded, "/");
  return true;
}

// Keeps query text that is already valid and encodes the rest one byte at a time. For example,
// "a=b c&d=%41%zz" becomes "a=b%20c&d=%41%25zz".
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
    out += plain || escape ? std::string(1, c)
                           : pelmo::session::percent_encode(std::string_view(&c, 1), "/");
  }
  return true;
}

}  // namespace

// The remaining pieces keep their order and are joined by "&". For example, "a=1&Token=x&b=2"
// gives "a=1&b=2".
std::string strip_secret_arguments(const std::string& query) {
  std::string out;
  for (std::string_view piece : pelmo::session::query_pieces(query)) {
    // Cut whatever the credential readers take, and they match names in any case.
    if (pelmo::session::piece_value(piece, "token", pelmo::session::name_match::ascii_nocase) ||
        pelmo::session::piece_value(piece, "localauth", pelmo::session::name_match::ascii_nocase))
      continue;
    if (!out.empty()) out += '&';
    out += piece;
  }
  return out;
}

namespace {

// The page's request as it goes out, or the status line of the refusal.
struct forward_plan {
  pelmo::net::http_request request;
  const char* refusal = nullptr;
};

// "/<scheme word>/<host>/<rest>" into the outgoing URL. The path came decoded,
// so whatever it holds goes out encoded again, and a control byte (which would
// end the request line at the collector) is refused.
const char* target_url(const std::string& path, const char* query, const proxy_targets& targets,
                       std::string& url) {
  // For "/https_proxy/collect.example/a/b", second is 12 and third is 28, giving host
  // "collect.example" and rest "a/b". A path with fewer than three slashes is refused with 400.
  const std::size_t second = path.find('/', 1);
  const std::size_t third =
      second == std::string::npos ? std::string::npos : path.find('/', second + 1);
  if (second == std::string::npos || third == std::string::npos) return "400 Bad Request";
  const std::string host = pelmo::session::ascii_lower(path.substr(second + 1, third - second - 1));
  if (!targets.allows(host)) return "403 Forbidden";

  // Only the exact word "https_proxy" selects https. handle_http matched the prefix in any case,
  // so "/HTTPS_proxy/..." goes out as http.
  const std::string scheme = path.substr(1, second - 1) == "https_proxy" ? "https" : "http";
  std::string rest;
  std::string encoded_query;
  if (!request_line_path(path.substr(third + 1), rest) ||
      !request_line_query(strip_secret_arguments(query != nullptr ? query : ""), encoded_query))
    return "400 Bad Request";
  url = scheme + "://" + host + "/" + rest;
  if (!encoded_query.empty()) url += "?" + encoded_query;
  // The shared parser has the last word on the authority (a port out of range, say).
  boost::system::error_code ec;
  // The URL is parsed only as a test; it goes out exactly as built.
  pelmo::net::split_url(url, ec);
  return ec ? "400 Bad Request" : nullptr;
}

// The request headers that may leave the machine, and the body the page sent.
const char* forwarded_content(mg_connection* conn, const mg_request_info* request,
                              pelmo::net::http_request& out) {
  std::optional<std::int64_t> body_length;
  for (int i = 0; i < request->num_headers; ++i) {
    const std::string name = request->http_headers[i].name;
    const std::string value = request->http_headers[i].value;
    const std::string lower = pelmo::session::ascii_lower(name);
    // Content-Length is never copied; the outgoing length comes from the body actually read.
    if (lower == "content-length") {
      body_length = pelmo::session::parse_decimal(value);
      if (!body_length) return "400 Bad Request";
      continue;
    }
    // Names are compared in lower case but forwarded with the page's own spelling. Every other
    // header, such as Cookie or the token header, stays here.
    for (const char* allowed : forwarded_headers)
      if (lower == allowed) out.headers.emplace_back(name, value);
  }
  // A request that came without a length goes out without one.
  out.content_length = body_length.has_value();
  if (!body_length) return nullptr;
  // The length is compared before resize, so an announced huge length allocates nothing.
  if (*body_length > static_cast<std::int64_t>(http_proxy::max_request_body))
    return "413 Payload Too Large";
  out.body.resize(static_cast<std::size_t>(*body_length));
  // A short read refuses the request rather than forwarding a partial body.
  if (!out.body.empty() &&
      pelmo::serving::read_request_body(conn, out.body.data(), out.body.size()) != out.body.size())
    return "400 Bad Request";
  return nullptr;
}

forward_plan plan_forward(mg_connection* conn, const mg_request_info* request,
                          const std::string& path, const proxy_targets& targets) {
  forward_plan plan;
  pelmo::net::http_request& out = plan.request;
  out.method = request->request_method;
  out.timeout = http_proxy::forward_timeout;
  out.redirects = 0;
  out.max_size = http_proxy::max_answer_size;
  out.accept_gzip = false;
  // The target is checked before forwarded_content reads the body, so a request for a refused host
  // is answered without reading its body.
  plan.refusal = target_url(path, request->query_string, targets, out.url);
  if (plan.refusal == nullptr) plan.refusal = forwarded_content(conn, request, out);
  return plan;
}

// The collector's answer with the local server's CORS lines.
void relay_answer(mg_connection* conn, const std::string& method, const relayed_answer& answer) {
  // The status line repeats the collector's code and reason text.
  pelmo::serving::http_answer relayed(std::to_string(answer.status) + " " + answer.message);
  relayed.cors();
  for (const auto& [name, value] : answer.headers)
    if (!dropped_answer_header(pelmo::session::ascii_lower(name))) relayed.header(name, value);
  if (method == "HEAD") {
    // No body came; the length the collector announced goes along.
    relayed.send_head(conn, content_length_of(answer));
    return;
  }
  relayed.send(conn, answer.body);
}

}  // namespace

http_proxy::http_proxy(const pelmo::serving::auth_interface* users, proxy_targets targets)
    : m_users(users), m_targets(std::move(targets)) {}

bool http_proxy::handle_http(mg_connection* conn, const mg_request_info* request) {
  if (request == nullptr || request->local_uri == nullptr) return false;
  std::string path = request->local_uri;
  if (!pelmo::session::starts_with_nocase(path, "/http_proxy") &&
      !pelmo::session::starts_with_nocase(path, "/https_proxy"))
    return false;

  // The first "gping" anywhere in the path is replaced by the analytics authority plus "/collect".
  // With analytics "a.example", "/http_proxy/gping" becomes "/http_proxy/a.example/collect", which
  // then passes allows().
  const std::size_t gping = path.find("gping");
  if (gping != std::string::npos) {
    if (m_targets.analytics.empty()) {
      pelmo::serving::http_answer("502 Bad Gateway").cors().send(conn);
      return true;
    }
    path.replace(gping, 5, m_targets.analytics + "/collect");
  }

  // Preflights are answered before the token is checked.
  if (pelmo::serving::is_options_request(request)) {
    pelmo::serving::send_preflight_response(conn,
                                            {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH"});
    return true;
  }

  // A wrong token gets a closing answer, and no outside request is made.
  if (!token_matches(conn, request)) {
    pelmo::serving::http_answer("400 Invalid Request (invalid token)")
        .cors()
        .content_length_here()
        .header("Connection", "close")
        .send(conn);
    return true;
  }

  forward_plan plan = plan_forward(conn, request, path, m_targets);
  if (plan.refusal != nullptr) {
    pelmo::serving::http_answer(plan.refusal).cors().send(conn);
    return true;
  }
  // The method is copied before the request moves into fetch, because relay_answer needs it to
  // recognise a HEAD.
  const std::string method = plan.request.method;
  const std::optional<relayed_answer> answer = fetch(std::move(plan.request));
  if (!answer) {
    pelmo::serving::http_answer("502 Bad Gateway").cors().send(conn);
    return true;
  }
  relay_answer(conn, method, *answer);
  return true;
}

bool http_proxy::token_matches(mg_connection* conn, const mg_request_info* request) const {
  const std::string token = m_users != nullptr ? m_users->api_token() : std::string();
  // An empty token, or no authenticator, refuses every request. Otherwise both the query string
  // and the X-Kavri-Token header are handed to the check.
  return !token.empty() && pelmo::serving::auth::token_matches(
                               request->query_string, mg_get_header(conn, "X-Kavri-Token"), token);
}

}  // namespace pelmo::webui
