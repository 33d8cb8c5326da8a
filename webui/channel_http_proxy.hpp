#pragma once
// The forward proxy as the handler chain holds it: analytics pings passing
// through get the installation's channel written into their query (the nubel
// ping's payload argument, the analytics collector's "channel_id"), then the
// request is forwarded as http_proxy does.
//
// Threads: the server's worker threads, several at once. The attribution
// record is read without a lock: it does not change while the server runs.
#include <string>

#include "telemetry/channel_attribution.hpp"
#include "webui/forward_proxy.hpp"

class channel_http_proxy final : public http_proxy {
 public:
  // `users` and `channel` (not owned) must outlive the proxy.
  channel_http_proxy(const libtorrent::auth_interface* users, const channel_attribution* channel,
                     proxy_targets targets = proxy_targets::from_endpoints());
  ~channel_http_proxy() = default;

  bool handle_http(mg_connection* conn, const mg_request_info* request) override;

  // Rewrites `query` for a ping at `path`; false, `query` untouched, when the
  // request is no ping or its payload cannot be rewritten.
  bool rewrite_ping_query(const std::string& path, std::string& query) const;

 private:
  const channel_attribution* m_channel;
  std::string m_nubel_host;  // the nubel collector's authority + "/"
};
