#pragma once
// The engine alert categories the host asks for: those of the alerts its parts
// read (torrent and session state, errors, storage results, finished pieces, peer
// errors and disconnects, and the per-torrent statistics that drive the resume
// store's periodic step). The others (block and request progress, picker, tracker,
// DHT and port-mapping events) cost the engine an alert per event that nothing
// reads. At debug level or finer every category is asked for, the engine's own log
// lines (peer, session and torrent log) among them. Stateless; any thread.
#include <libtorrent/alert.hpp>

namespace libtorrent {

// The log categories left out above debug level.
constexpr alert_category_t engine_log_alert_categories =
    alert_category::peer_log | alert_category::session_log | alert_category::torrent_log;

// The categories of the alerts the host subscribes to.
constexpr alert_category_t subscribed_alert_categories =
    alert_category::status | alert_category::error | alert_category::storage |
    alert_category::piece_progress | alert_category::peer | alert_category::connect |
    alert_category::stats;

// `log_level` uses spdlog's numbering: 0 trace, 1 debug, ... 6 off.
alert_category_t host_alert_mask(int log_level);

}  // namespace libtorrent
