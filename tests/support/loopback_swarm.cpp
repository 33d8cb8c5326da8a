/*
 * Builds the pieces of a loopback swarm test: random content on disk, a v1 torrent made from it,
 * sessions with loopback-only settings, and a way to join two of them. wait_until drives the test.
 * Each round it pops every session's alerts, passes them to the session's handler, and checks the
 * condition, until the deadline passes.
 */
#include "tests/support/loopback_swarm.hpp"

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <thread>

#include <libtorrent/address.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/peer_class.hpp>

#include "engine/torrent_id.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/wait_scale.hpp"

namespace loopback {

namespace fs = std::filesystem;

void write_random_file(const fs::path& path, std::int64_t size) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot create " + path.string());
  // Seeded from random_device, so each run writes different bytes.
  std::mt19937_64 random(std::random_device{}());
  std::vector<std::uint64_t> chunk(8192);
  while (size > 0) {
    std::generate(chunk.begin(), chunk.end(), std::ref(random));
    // Each round writes at most 8192 × 8 = 65536 bytes. For example, a size of 100000 writes 65536
    // bytes and then 34464. A size of zero or less writes nothing and leaves an empty file.
    const std::int64_t bytes =
        std::min<std::int64_t>(size, static_cast<std::int64_t>(chunk.size() * sizeof(chunk[0])));
    out.write(reinterpret_cast<const char*>(chunk.data()), bytes);
    size -= bytes;
  }
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

test_torrent make_torrent(const fs::path& content, const fs::path& torrent_file, int piece_size) {
  lt::file_storage files;
  lt::add_files(files, content.string());
  lt::create_torrent creator(files, piece_size, lt::create_torrent::v1_only);
  // add_files records paths that start with the content's own name, so the hashes are read
  // relative to its parent folder.
  lt::set_piece_hashes(creator, content.parent_path().string());

  test_torrent t;
  lt::bencode(std::back_inserter(t.bytes), creator.generate());
  if (torrent_file.has_parent_path()) fs::create_directories(torrent_file.parent_path());
  std::ofstream out(torrent_file, std::ios::binary | std::ios::trunc);
  out.write(t.bytes.data(), static_cast<std::streamsize>(t.bytes.size()));
  if (!out.flush()) throw std::runtime_error("cannot write " + torrent_file.string());

  // The info is parsed back from the same bencoded bytes that were written, so `info`, `bytes` and
  // the file all describe one torrent.
  t.info = std::make_shared<lt::torrent_info>(t.bytes, lt::from_span);
  t.torrent_file = torrent_file;
  t.id = pelmo::engine::torrent_id(t.info->info_hashes());
  t.name = t.info->name();
  return t;
}

lt::add_torrent_params add_params(const test_torrent& t, const fs::path& save_path) {
  lt::add_torrent_params p;
  // Each call gets its own torrent_info copy, so sessions adding the same test_torrent never share
  // one.
  p.ti = std::make_shared<lt::torrent_info>(*t.info);
  p.save_path = save_path.string();
  return p;
}

lt::settings_pack network_settings() {
  lt::settings_pack s;
  s.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
  s.set_str(lt::settings_pack::outgoing_interfaces, "");
  s.set_str(lt::settings_pack::dht_bootstrap_nodes, "");
  s.set_bool(lt::settings_pack::enable_dht, false);
  s.set_bool(lt::settings_pack::enable_lsd, false);
  s.set_bool(lt::settings_pack::enable_upnp, false);
  s.set_bool(lt::settings_pack::enable_natpmp, false);
  return s;
}

lt::settings_pack test_settings() {
  lt::settings_pack s = network_settings();
  s.set_bool(lt::settings_pack::enable_incoming_utp, false);
  s.set_bool(lt::settings_pack::enable_outgoing_utp, false);
  // Every peer of a loopback swarm has the same address.
  s.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
  s.set_int(lt::settings_pack::download_rate_limit, 0);
  s.set_int(lt::settings_pack::upload_rate_limit, 0);
  // Tests add many small torrents at once; do not queue them.
  s.set_int(lt::settings_pack::active_downloads, 100);
  s.set_int(lt::settings_pack::active_seeds, 100);
  s.set_int(lt::settings_pack::active_checking, 100);
  s.set_int(lt::settings_pack::active_limit, 200);
  // A peer that dropped a connection is tried again within seconds, not minutes.
  s.set_int(lt::settings_pack::min_reconnect_time, 1);
  s.set_int(lt::settings_pack::alert_mask, lt::alert_category::all);
  // With every category enabled, the deep queue lets alerts pile up between pops without being
  // dropped.
  s.set_int(lt::settings_pack::alert_queue_size, 100000);
  return s;
}

std::unique_ptr<lt::session> make_session(const lt::settings_pack& extra) {
  auto ses = std::make_unique<lt::session>(lt::session_params(test_settings()));
  ses->apply_settings(extra);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // listen_port() stays 0 until the session has bound its socket. It is polled every 5 ms for up
  // to 10 s.
  while (ses->listen_port() == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      throw std::runtime_error("test session did not start listening");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ses;
}

void limit_local_upload(lt::session& ses, int bytes_per_second) {
  // Reads the class first, so only the upload limit changes and its other fields stay as they
  // were.
  lt::peer_class_info local = ses.get_peer_class(lt::session::local_peer_class_id);
  local.upload_limit = bytes_per_second;
  ses.set_peer_class(lt::session::local_peer_class_id, local);
}

lt::tcp::endpoint endpoint_of(lt::session& ses) {
  return lt::tcp::endpoint(lt::make_address_v4("127.0.0.1"), ses.listen_port());
}

namespace {

// Whether `other`'s copy of the torrent takes incoming peers: one still checking its
// files refuses them, and the refused side retries only after a minute. A paused
// copy is taken as it is: the test paused it on purpose.
bool takes_peers(lt::session& other, const lt::info_hash_t& id) {
  const lt::torrent_handle theirs = other.find_torrent(id.get_best());
  if (!theirs.is_valid()) return false;
  const lt::torrent_status st = theirs.status({});
  if (st.flags & lt::torrent_flags::paused) return true;
  return st.state != lt::torrent_status::checking_files &&
         st.state != lt::torrent_status::checking_resume_data;
}

}  // namespace

void connect(const lt::torrent_handle& h, lt::session& other) {
  const lt::info_hash_t id = h.info_hashes();
  // Connects even when the wait runs out: the test's own deadline reports it.
  eventually([&] { return takes_peers(other, id); }, std::chrono::seconds(60));
  h.connect_peer(endpoint_of(other));
}

bool wait_until(const std::vector<pumped_session>& sessions, std::chrono::milliseconds timeout,
                const std::function<bool()>& done) {
  using clock = std::chrono::steady_clock;
  // The timeout is stretched by wait_scale. For example, 20 s with a wait_scale of 3 allows 60 s.
  const auto deadline = clock::now() + timeout * wait_scale;
  // Only the first session's wait_for_alert is watched. With several sessions the step is short,
  // so the others' alerts wait at most about 10 ms before the next round pops them.
  const auto step = std::chrono::milliseconds(sessions.size() > 1 ? 10 : 50);
  std::vector<lt::alert*> alerts;
  for (;;) {
    for (const pumped_session& p : sessions) {
      // pop_alerts refills the vector with this session's batch. The pointers last only until the
      // next pop on that session, which is why handlers must not keep them.
      p.ses->pop_alerts(&alerts);
      if (p.on_alerts && !alerts.empty()) p.on_alerts(alerts);
    }
    // This is checked before the deadline, so a condition already true, or met in the last round,
    // still returns true.
    if (done()) return true;
    const auto now = clock::now();
    if (now >= deadline) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    if (!sessions.empty()) {
      // Returns early when the first session posts an alert, or after the step, or sooner when the
      // deadline is nearer.
      sessions.front().ses->wait_for_alert(std::min(step, left));
    } else {
      std::this_thread::sleep_for(std::min(step, left));
    }
  }
}

bool wait_until(lt::session& ses, std::chrono::milliseconds timeout,
                const std::function<bool()>& done, const alert_handler& on_alerts) {
  // Wraps the one session in a list of one and uses the general loop.
  return wait_until({pumped_session{&ses, on_alerts}}, timeout, done);
}

}  // namespace loopback
