#include "webui/channel_http_proxy.hpp"

#include <civetweb.h>

#include "telemetry/channel_attribution.hpp"

channel_http_proxy::channel_http_proxy(const libtorrent::auth_interface* users,
                                       const channel_attribution* channel, proxy_targets targets)
    : http_proxy(users, std::move(targets)), m_channel(channel) {
  if (!this->targets().nubel.empty()) m_nubel_host = this->targets().nubel + "/";
}

bool channel_http_proxy::rewrite_ping_query(const std::string& path, std::string& query) const {
  // The collector itself as a whole path segment: the proxy goes to no other host.
  bool nubel = false;
  for (std::size_t at = m_nubel_host.empty() ? std::string::npos : path.find(m_nubel_host);
       at != std::string::npos && !nubel; at = path.find(m_nubel_host, at + 1))
    nubel = at > 0 && path[at - 1] == '/';
  const bool gping = path.find("/gping") != std::string::npos;
  if (!nubel && !gping) return false;
  std::string rewritten = query;
  if (nubel && !add_channel_to_ping_payload(rewritten, *m_channel)) return false;
  if (gping) append_channel_id_query(rewritten, *m_channel);
  query = std::move(rewritten);
  return true;
}

bool channel_http_proxy::handle_http(mg_connection* conn, const mg_request_info* request) {
  if (request == nullptr || request->local_uri == nullptr) return false;
  std::string query = request->query_string != nullptr ? request->query_string : "";
  if (m_channel == nullptr || !rewrite_ping_query(request->local_uri, query))
    return http_proxy::handle_http(conn, request);
  mg_request_info changed = *request;
  changed.query_string = query.c_str();
  return http_proxy::handle_http(conn, &changed);
}
