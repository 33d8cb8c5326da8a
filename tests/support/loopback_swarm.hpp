#pragma once
// Helpers for engine tests that run real sessions on 127.0.0.1: temp folders,
// random content with a v1-only .torrent for it, sessions set up for loopback
// swarms (DHT, LSD, UPnP and NAT-PMP off, several connections per IP, no rate
// limits, every alert), joining two sessions, and waiting on a condition with a
// deadline while the sessions' alerts are popped and handed on.
//
// Typical use:
//   loopback::temp_folder dir;
//   loopback::write_random_file(dir.path() / "seed" / "data.bin", 4 << 20);
//   auto t = loopback::make_torrent(dir.path() / "seed" / "data.bin", dir.path() / "data.torrent");
//   auto seeder = loopback::make_session();
//   auto leecher = loopback::make_session();
//   seeder->async_add_torrent(loopback::add_params(t, dir.path() / "seed"));
//   ... add to the leecher with another save path, then
//   loopback::connect(leecher_handle, *seeder);
//   bool done = loopback::wait_until({{seeder.get()}, {leecher.get(), on_batch}}, 20s, [&] { ...
//   });
//
// Everything here is for the test's own thread; the sessions run their own threads.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/sha1_hash.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>

#include "tests/support/temp_folder.hpp"

namespace loopback {

// Writes `size` random bytes to `path`, creating its parent folders.
void write_random_file(const std::filesystem::path& path, std::int64_t size);

struct test_torrent {
  std::shared_ptr<lt::torrent_info> info;
  std::vector<char> bytes;  // the bencoded .torrent
  std::filesystem::path torrent_file;
  lt::sha1_hash id;  // torrent_id() of its info-hashes
  std::string name;
};

// Hashes the file or folder `content` into a v1-only torrent and writes the .torrent
// to `torrent_file`. piece_size 0 lets the engine choose.
test_torrent make_torrent(const std::filesystem::path& content,
                          const std::filesystem::path& torrent_file, int piece_size = 0);

// Parameters that add `t` with its content in (or downloaded into) `save_path`.
lt::add_torrent_params add_params(const test_torrent& t, const std::filesystem::path& save_path);

// The engine's network on loopback only: listen on 127.0.0.1 (any port), no DHT,
// LSD, UPnP or NAT-PMP. Every other setting keeps the engine's default.
lt::settings_pack network_settings();

// Settings for a loopback test session: network_settings(), TCP only, several connections per IP
// allowed, no rate limits, no queueing of active torrents, every alert category and a deep alert
// queue.
lt::settings_pack test_settings();

// A session started with test_settings(), then given `extra`; returns once it
// listens (throws std::runtime_error when it does not within 10 s). Listening
// settings belong in test_settings(): `extra` is applied after the start.
std::unique_ptr<lt::session> make_session(const lt::settings_pack& extra = lt::settings_pack());

// Limits what `ses` uploads to peers on 127.0.0.1 to `bytes_per_second`. They fall
// in the engine's local peer class, which the session's own upload_rate_limit skips.
void limit_local_upload(lt::session& ses, int bytes_per_second);

// 127.0.0.1 and the session's listen port.
lt::tcp::endpoint endpoint_of(lt::session& ses);

// Makes the torrent behind `h` connect to the session `other` (which should hold
// the same torrent), once `other`'s copy takes peers (it is not checking its files;
// waits up to 60 s for that).
void connect(const lt::torrent_handle& h, lt::session& other);

// Receives each batch of alerts popped from a session. The alerts stay valid only
// until the handler returns.
using alert_handler = std::function<void(const std::vector<lt::alert*>&)>;

struct pumped_session {
  lt::session* ses;
  alert_handler on_alerts;  // may be empty: the alerts are dropped
};

// Pops the alerts of every session, hands them on, and returns true as soon as
// `done` holds; false when `timeout` passes first. `done` is checked after each
// round, at least every 50 ms.
bool wait_until(const std::vector<pumped_session>& sessions, std::chrono::milliseconds timeout,
                const std::function<bool()>& done);
bool wait_until(lt::session& ses, std::chrono::milliseconds timeout,
                const std::function<bool()>& done, const alert_handler& on_alerts = {});

}  // namespace loopback
