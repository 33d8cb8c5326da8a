#pragma once
// The engine alert categories the host asks for. Every category has a reader
// except the engine's own log lines (peer, session and torrent log), which cost
// the engine a formatted text per event: they are asked for only when the log
// level is debug or finer. Stateless; any thread.
#include <libtorrent/alert.hpp>

namespace libtorrent {

// The log categories left out above debug level.
constexpr alert_category_t engine_log_alert_categories =
    alert_category::peer_log | alert_category::session_log | alert_category::torrent_log;

// `log_level` uses spdlog's numbering: 0 trace, 1 debug, ... 6 off.
alert_category_t host_alert_mask(int log_level);

}  // namespace libtorrent
