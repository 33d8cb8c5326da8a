#pragma once
// The engine alert categories the host asks for: those of the alerts its parts
// read (torrent and session state, errors, storage results, finished pieces, peer
// errors and disconnects, and the per-torrent statistics that drive the resume
// store's periodic step). The others (block and request progress, picker, tracker,
// DHT and port-mapping events) cost the engine an alert per event that nothing
// reads. At debug level or finer every category is asked for, the engine's own log
// lines (peer, session and torrent log) among them. Stateless; any thread.
#include <libtorrent/alert.hpp>

namespace pelmo::engine {

// The log categories left out above debug level.
constexpr lt::alert_category_t engine_log_alert_categories = lt::alert_category::peer_log |
                                                             lt::alert_category::session_log |
                                                             lt::alert_category::torrent_log;

// The categories of the alerts the host subscribes to.
constexpr lt::alert_category_t subscribed_alert_categories =
    lt::alert_category::status | lt::alert_category::error | lt::alert_category::storage |
    lt::alert_category::piece_progress | lt::alert_category::peer | lt::alert_category::connect |
    lt::alert_category::stats;

// `log_level` uses spdlog's numbering: 0 trace, 1 debug, ... 6 off.
lt::alert_category_t host_alert_mask(int log_level);

}  // namespace pelmo::engine
