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

void start_torrent(const lt::torrent_handle& h) {
  h.clear_error();
  h.unset_flags(lt::torrent_flags::upload_mode);
  h.set_flags(lt::torrent_flags::auto_managed);
  h.resume();
}

bool recheck_torrent(const lt::torrent_handle& h, bool has_error) {
  h.force_recheck();
  if (!has_error) return false;
  // After the recheck's own clearing of the error: the engine runs the calls in
  // order, and the check it queues finds the torrent started.
  start_torrent(h);
  return true;
}

lt::torrent_status blank_torrent_status() {
  lt::torrent_status st;
  st.active_duration = lt::seconds(0);
  st.finished_duration = lt::seconds(0);
  st.seeding_duration = lt::seconds(0);
  return st;
}

}  // namespace pelmo::engine
