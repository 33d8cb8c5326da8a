#pragma once
// The forward proxy as the handler chain holds it: analytics pings passing
// through get the installation's channel written into their query (the nubel
// ping's payload argument, the analytics collector's "channel_id"), then the
// request is forwarded as http_proxy does.
//
// Threads: the server's worker threads, several at once. The channel is read
// without a lock: it does not change while the server runs.
#include <string>

#include "webui/forward_proxy.hpp"

namespace pelmo::webui {

// What the proxy writes into pings: the channel id reports carry.
struct ping_channel {
  std::string channel_id = "unknown";
};

// Rewrites the base64 JSON of the query's "e" parameter with the channel id;
// false (query unchanged) when there is none or it does not decode to an object.
bool add_channel_to_ping_payload(std::string& query, const ping_channel& channel);
// Sets or appends "channel_id=<channel>".
void append_channel_id_query(std::string& query, const ping_channel& channel);

class channel_http_proxy final : public http_proxy {
 public:
  // `users` and `channel` (not owned) must outlive the proxy.
  channel_http_proxy(const pelmo::serving::auth_interface* users, const ping_channel* channel,
                     proxy_targets targets = proxy_targets::from_endpoints());
  ~channel_http_proxy() = default;

  bool handle_http(mg_connection* conn, const mg_request_info* request) override;

  // Rewrites `query` for a ping at `path`; false, `query` untouched, when the
  // request is no ping or its payload cannot be rewritten.
  bool rewrite_ping_query(const std::string& path, std::string& query) const;

 private:
  const ping_channel* m_channel;
  std::string m_nubel_host;  // the nubel collector's authority + "/"
};

}  // namespace pelmo::webui
