#pragma once
// The session host's owned parts, for tests and benchmarks that drive or inspect
// them directly; the program reaches the host through its own operations only.
// The parts keep the threads their headers state.
#include <boost/asio/io_context.hpp>
#include <libtorrent/session.hpp>

#include "host/web_session.hpp"

class web_session_parts {
 public:
  explicit web_session_parts(web_session& host) : m_host(host) {}

  logger_registry& loggers() { return m_host.m_loggers; }
  lt::session& session() { return m_host.m_engine.session(); }
  alert_dispatcher& dispatcher() { return m_host.m_dispatcher; }
  libtorrent::torrent_history& history() { return m_host.m_history; }
  libtorrent::save_resume& resume() { return m_host.m_resume; }
  auto_load& autoload() { return m_host.m_auto_load; }
  libtorrent::auth& users() { return m_host.m_auth; }
  libtorrent::marrowin_webui& webui() { return m_host.m_webui; }
  http_server& server() { return m_host.m_http_server; }
  wallet_plugin_handle& wallet() { return m_host.m_wallet; }
  bg_update_service& bg_update() { return m_host.m_bg_update; }

 private:
  web_session& m_host;
};

inline web_session_parts parts(web_session& host) { return web_session_parts(host); }
