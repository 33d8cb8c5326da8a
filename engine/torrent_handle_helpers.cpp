#include "engine/torrent_handle_helpers.hpp"

#include <libtorrent/error.hpp>

namespace pelmo::engine {

bool is_invalid_handle(const lt::error_code& ec) {
  return ec == lt::errors::make_error_code(lt::errors::invalid_torrent_handle);
}

bool is_invalid_handle(const lt::system_error& e) { return is_invalid_handle(e.code()); }

std::optional<lt::torrent_status> status_if_alive(const lt::torrent_handle& h,
                                                  lt::status_flags_t flags) {
  std::optional<lt::torrent_status> st;
  if_alive([&] { st = h.status(flags); });
  return st;
}

lt::torrent_status blank_torrent_status() {
  lt::torrent_status st;
  st.active_duration = lt::seconds(0);
  st.finished_duration = lt::seconds(0);
  st.seeding_duration = lt::seconds(0);
  return st;
}

}  // namespace pelmo::engine
