#pragma once
// Alert type numbers the code names without the engine's alert type: alerts the
// engine still posts whose types its headers keep only in the deprecated ABI.
// Every other alert is named by its type (lt::xxx_alert::alert_type).
#include <libtorrent/alert_types.hpp>

namespace pelmo::engine {

namespace alert_numbers {

// stats_alert: posted about once a second per active torrent; drives periodic work.
constexpr int stats = 57;
// mmap_cache_alert: an error of the memory-mapped disk cache.
constexpr int mmap_cache = 69;

}  // namespace alert_numbers

}  // namespace pelmo::engine

#include <libtorrent/aux_/disable_deprecation_warnings_push.hpp>

namespace pelmo::engine {

#if TORRENT_ABI_VERSION <= 2
static_assert(lt::stats_alert::alert_type == alert_numbers::stats);
#endif
#if TORRENT_ABI_VERSION == 1
static_assert(lt::mmap_cache_alert::alert_type == alert_numbers::mmap_cache);
#endif

}  // namespace pelmo::engine
#include <libtorrent/aux_/disable_warnings_pop.hpp>
