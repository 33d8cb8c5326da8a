#pragma once
// The session host's owned parts, for tests and benchmarks that drive or inspect
// them directly; the program reaches the host through its own operations only.
// The parts keep the threads their headers state.
#include <map>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <libtorrent/session.hpp>

#include "host/web_session.hpp"

namespace pelmo::host {

class web_session_parts {
 public:
  explicit web_session_parts(pelmo::host::web_session& host) : m_host(host) {}

  pelmo::session::logger_registry& loggers() { return m_host.m_loggers; }
  lt::session& session() { return m_host.m_engine.session(); }
  pelmo::engine::alert_dispatcher& dispatcher() { return m_host.m_dispatcher; }
  pelmo::storage::torrent_history& history() { return m_host.m_history; }
  pelmo::storage::save_resume& resume() { return m_host.m_resume; }
  pelmo::storage::auto_load& autoload() { return m_host.m_auto_load; }
  pelmo::serving::auth& users() { return m_host.m_auth; }
  pelmo::serving::sign_in_throttle& sign_ins() { return m_host.m_sign_ins; }
  pelmo::webui::marrowin_webui& webui() { return m_host.m_webui; }
  pelmo::serving::http_server& server() { return m_host.m_http_server; }
  pelmo::wallet::wallet_plugin_handle& wallet() { return m_host.m_wallet; }
  pelmo::update::bg_update_service& bg_update() { return m_host.m_bg_update; }

  // The host's own operations the program reaches only from inside it.
  bool stopping() const { return m_host.stopping(); }
  bool stopped() const { return m_host.stopped(); }
  pelmo::host::installation_uid uid() { return m_host.uid(); }
  std::string client_id() { return m_host.client_id(); }
  bool send_analytics() const { return m_host.send_analytics(); }
  std::string wallet_update_url() { return m_host.wallet_update_url(); }
  void prevent_wallet_thread() { m_host.prevent_wallet_thread(); }
  void on_wallet_alert(const pelmo::wallet::alert& a) { m_host.on_wallet_alert(a); }
  void set_wallet_executable(const std::string& path) { m_host.set_wallet_executable(path); }
  void set_update_environment(std::shared_ptr<const pelmo::update::update_environment> env) {
    m_host.set_update_environment(std::move(env));
  }
  const std::map<lt::torrent_handle, pelmo::host::milestone_record>& download_milestones() const {
    return m_host.download_milestones();
  }
  // What the updater calls on the host.
  pelmo::update::update_interface& updates() { return m_host; }

 private:
  pelmo::host::web_session& m_host;
};

inline web_session_parts parts(pelmo::host::web_session& host) { return web_session_parts(host); }

}  // namespace pelmo::host
