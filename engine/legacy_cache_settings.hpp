#pragma once
// The engine's disk-cache settings the web API still names ("cache.override_size",
// "cache.read", "cache.write"). libtorrent 2.0 marks them deprecated, but a settings
// pack still stores and returns them. This is the one place that names them, so no
// other file has to silence the deprecation warning.
#include <libtorrent/settings_pack.hpp>

namespace pelmo::engine {

namespace legacy_cache_settings {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
constexpr int cache_size = libtorrent::settings_pack::cache_size;
constexpr int use_read_cache = libtorrent::settings_pack::use_read_cache;
constexpr int use_write_cache = libtorrent::settings_pack::use_write_cache;
#pragma GCC diagnostic pop

}  // namespace legacy_cache_settings

}  // namespace pelmo::engine
