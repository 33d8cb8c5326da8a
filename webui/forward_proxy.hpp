#pragma once
// The forward proxy: "/http_proxy/<host>/<path>" and "/https_proxy/<host>/<path>"
// are sent on as a request of our own to that host (port 80, or 443 over TLS),
// and its answer comes back with the local server's CORS lines. The web UI
// reaches the analytics collectors this way; "gping" in the path names the
// analytics collector's "/collect".
//
// No open proxy: only the collectors' hosts are reached, only a short list of
// request headers goes out (never cookies or the token header), the "token" and
// "localauth" arguments are cut from the forwarded query, cookies the outside
// host sets are dropped, and request body, answer and time are capped. The path
// (which the server hands over decoded) and the query are percent-encoded for
// the request line, and control bytes in them are refused, so nothing a page
// puts there can end the request line early. A HEAD is relayed without a body.
//
// Threads: handle_http runs on the server's worker threads, several at once.
// The proxy keeps no state between requests; each forward runs its own network
// context on the calling worker thread and ends before handle_http returns.
#include <chrono>
#include <cstddef>
#include <string>

#include "serving/auth.hpp"
#include "serving/http_handler.hpp"

namespace pelmo::webui {

// Where the proxy may go, as "host" or "host:port" authorities.
struct proxy_targets {
  std::string analytics;  // the analytics collector ("gping")
  std::string nubel;      // the nubel collector

  // From the outside-endpoints table.
  static proxy_targets from_endpoints();
  // The authority ("host[:port]") of a base URL; empty when it has none.
  static std::string authority_of(const std::string& base_url);
  // Whether `host` (an authority from a proxied path) is exactly one of the
  // collectors (case-blind; no name under one, no trailing dot).
  bool allows(const std::string& host) const;
};

class http_proxy : public pelmo::serving::http_handler {
 public:
  static constexpr std::size_t max_request_body = 64 * 1024;
  static constexpr int max_answer_size = 1024 * 1024;
  static constexpr std::chrono::seconds forward_timeout{15};

  // `users` (not owned) holds the API token; it must outlive the proxy.
  explicit http_proxy(const pelmo::serving::auth_interface* users,
                      proxy_targets targets = proxy_targets::from_endpoints());

  bool handle_http(mg_connection* conn, const mg_request_info* request) override;

  const proxy_targets& targets() const { return m_targets; }

 protected:
  ~http_proxy() = default;

 private:
  bool token_matches(mg_connection* conn, const mg_request_info* request) const;

  const pelmo::serving::auth_interface* m_users;
  proxy_targets m_targets;
};

// The forwarded query: `query` without its "token" and "localauth" arguments,
// whatever the case of their names.
std::string strip_secret_arguments(const std::string& query);

}  // namespace pelmo::webui
