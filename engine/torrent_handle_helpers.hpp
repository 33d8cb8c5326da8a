#pragma once
// Telling "the torrent has left the session" apart from every other engine error.
// A handle outlives its torrent; calls on it then throw the engine's invalid-handle
// error, which callers expect and skip, while any other error is a real fault and
// goes on up. And a user's start and recheck as the engine is asked for them.
// Stateless; any thread.
#include <optional>

#include <libtorrent/error_code.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_status.hpp>

namespace pelmo::engine {

// The engine's invalid-handle error: its value in the engine's own category only.
bool is_invalid_handle(const lt::error_code& ec);
bool is_invalid_handle(const lt::system_error& e);

// Runs `fn` (calls on a handle); false when the torrent turned out to be gone.
template <typename Fn>
bool if_alive(Fn&& fn) {
  try {
    fn();
    return true;
  } catch (const lt::system_error& e) {
    if (!is_invalid_handle(e)) throw;
    return false;
  }
}

// The torrent's status; nothing when the torrent is gone.
std::optional<lt::torrent_status> status_if_alive(
    const lt::torrent_handle& h, lt::status_flags_t flags = lt::status_flags_t::all());

// The flags a user's start gives a torrent (`start_flags` of `start_mask`), to
// keep in its stored row.
inline constexpr lt::torrent_flags_t start_flags = lt::torrent_flags::auto_managed;
inline constexpr lt::torrent_flags_t start_mask =
    lt::torrent_flags::auto_managed | lt::torrent_flags::paused | lt::torrent_flags::upload_mode;

// A user's start: the torrent's error cleared, out of upload mode, auto-managed
// and resumed.
void start_torrent(const lt::torrent_handle& h);
// A user's recheck. A torrent its error stopped (a refusal of its folders, a disk
// fault) is started too, as a start would: stopped, the check would wait for a
// start, showing no error. True when it was started (its flags are then
// `start_flags`).
bool recheck_torrent(const lt::torrent_handle& h, bool has_error);

// A status with nothing in it. The engine's constructor leaves the three
// durations uninitialised; every status the program builds itself starts here.
lt::torrent_status blank_torrent_status();

}  // namespace pelmo::engine
