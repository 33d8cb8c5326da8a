/*
 * Rewrites the query of analytics pings on their way through the forward proxy, then hands every
 * request to http_proxy. handle_http asks rewrite_ping_query, which picks the ping kind from the
 * path and applies the two free functions to a copy of the query. The request is forwarded with
 * the new query only when the rewrite succeeded; otherwise it goes on unchanged.
 */
#include "webui/channel_http_proxy.hpp"

#include <civetweb.h>
#include <nlohmann/json.hpp>

#include "session/web_text.hpp"

namespace pelmo::webui {

bool add_channel_to_ping_payload(std::string& query, const ping_channel& channel) {
  std::size_t begin = 0;
  while (begin <= query.size()) {
    std::size_t end = query.find('&', begin);
    if (end == std::string::npos) end = query.size();
    const std::size_t eq = query.find('=', begin);
    // Only a key that is exactly "e" matches. The first such parameter decides the result, and a
    // payload that fails to decode returns false without looking further.
    if (eq != std::string::npos && eq < end && query.compare(begin, eq - begin, "e") == 0) {
      const auto decoded =
          pelmo::session::url_decode(std::string_view(query).substr(eq + 1, end - eq - 1),
                                     pelmo::session::decode_percent_or_refuse);
      std::string json_text;
      if (!decoded || !pelmo::session::base64_decode_trimmed(*decoded, json_text)) return false;
      // Parsed without exceptions: malformed JSON gives a discarded value, which the is_object
      // test rejects.
      nlohmann::json object = nlohmann::json::parse(json_text, nullptr, false);
      if (!object.is_object()) return false;
      object["channel_id"] = channel.channel_id;
      const std::string value =
          pelmo::session::percent_encode(pelmo::session::base64_encode(object.dump()));
      query.replace(eq + 1, end - eq - 1, value);
      return true;
    }
    if (end == query.size()) break;
    begin = end + 1;
  }
  return false;
}

void append_channel_id_query(std::string& query, const ping_channel& channel) {
  std::size_t begin = 0;
  while (begin < query.size()) {
    std::size_t end = query.find('&', begin);
    if (end == std::string::npos) end = query.size();
    // The first "channel_id=" parameter gets its value replaced. Without one, a query such as
    // "a=1" becomes "a=1&channel_id=<id>".
    if (query.compare(begin, 11, "channel_id=") == 0 && begin + 11 <= end) {
      query.replace(begin + 11, end - begin - 11, channel.channel_id);
      return;
    }
    begin = end + 1;
  }
  if (!query.empty()) query += "&";
  query += "channel_id=" + channel.channel_id;
}

channel_http_proxy::channel_http_proxy(const pelmo::serving::auth_interface* users,
                                       const ping_channel* channel, proxy_targets targets)
    : http_proxy(users, std::move(targets)), m_channel(channel) {
  if (!this->targets().nubel.empty()) m_nubel_host = this->targets().nubel + "/";
}

bool channel_http_proxy::rewrite_ping_query(const std::string& path, std::string& query) const {
  // The collector itself as a whole path segment: the proxy goes to no other host.
  bool nubel = false;
  // A match counts only when a '/' comes right before it, so the host must begin a path segment;
  // later occurrences are tried until one does.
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
  // The copy points at `query`, which lives until the forwarded call returns.
  mg_request_info changed = *request;
  changed.query_string = query.c_str();
  return http_proxy::handle_http(conn, &changed);
}

}  // namespace pelmo::webui
