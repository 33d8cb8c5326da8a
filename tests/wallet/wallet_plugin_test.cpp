/*
 * Runs a libtorrent session with the wallet plugin attached to a scripted fake wallet process,
 * against loopback peers, some of which carry a peer plugin that announces the "mw_test" extended
 * message. The tests check several things: that only announcing peers are registered with the
 * wallet, that the wallet's messages reach them under the announced id, that download bytes are
 * split between wallet peers and other peers, and that a ban keeps the address away. Each test
 * writes the script first and builds the plugin on the session's context. It then waits for the
 * "running 9 0" alert before adding torrents. At the end it releases the handle, the plugin and
 * the session, in that order, and then kills the wallet process. Two smaller tests cover
 * swarm-percent selection by info hash and a handle with no plugin.
 */
#include "wallet/wallet_plugin.hpp"

#include <algorithm>
#include <fstream>
#include <future>
#include <iterator>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/extensions.hpp>
#include <libtorrent/peer_connection_handle.hpp>

#include "tests/support/loopback_swarm.hpp"
#include "tests/wallet/wallet_test_support.hpp"
#include "wallet/wallet_message.hpp"
#include "wallet/wallet_plugin_handle.hpp"

namespace pelmo::wallet {

namespace {

using namespace wallet_test;
using namespace std::chrono_literals;

// The other side of a wallet peer: announces "mw_test" as message `announced`
// (42 is clear of the engine's own numbers), and, with `reannounced`, announces
// it once more under that id after our handshake arrived. Keeps what arrives
// under either id as "ID BODY". Any thread may read what it got.
struct wallet_side {
  explicit wallet_side(int id = 42, int later_id = 0) : announced(id), reannounced(later_id) {}
  const int announced;
  const int reannounced;
  std::mutex mutex;
  std::vector<std::string> received;

  struct peer : lt::peer_plugin {
    peer(wallet_side* s, const lt::peer_connection_handle& pc) : side(s), connection(pc) {}
    // Announcing "mw_test" in the extension handshake is what makes the other side treat this peer
    // as a wallet peer.
    void add_handshake(lt::entry& h) override { h["m"]["mw_test"] = side->announced; }
    bool on_extension_handshake(const lt::bdecode_node&) override {
      // With no second id the peer keeps its first announcement and sends nothing more.
      if (side->reannounced == 0) return true;
      lt::entry again;
      again["m"]["mw_test"] = side->reannounced;
      std::string body;
      lt::bencode(std::back_inserter(body), again);
      // The length prefix counts the body plus two bytes: the extended message type and the
      // extended id 0. For example, a 20-byte body gives 22, written as 00 00 00 16.
      const auto length = static_cast<std::uint32_t>(body.size() + 2);
      std::string frame;
      // Writes the length big-endian, with shifts 24, 16, 8 and 0.
      for (int shift = 24; shift >= 0; shift -= 8)
        frame.push_back(static_cast<char>((length >> shift) & 0xFF));
      // The braces make a two-character string holding 20 and 0, not twenty zero bytes.
      frame += std::string{20, 0} + body;  // extended message 0: the handshake
      // The raw bytes go straight onto the connection, so the receiving engine sees a second
      // handshake for the same peer.
      connection.send_buffer(frame.data(), static_cast<int>(frame.size()));
      return true;
    }
    bool on_extended(int length, int msg, lt::span<char const> body) override {
      // Ids other than the two announced ones are left to the engine and other plugins.
      if (msg != side->announced && msg != side->reannounced) return false;
      // The body may arrive in parts. Only a complete body is recorded, while each part is still
      // claimed.
      if (body.size() < length) return true;
      std::lock_guard<std::mutex> lock(side->mutex);
      // Stored as, for example, "42 hello".
      side->received.push_back(std::to_string(msg) + " " + std::string(body.data(), body.size()));
      return true;
    }
    // A raw pointer, so the wallet_side must outlive the session that holds these plugins. The
    // tests declare it before the sessions for that reason.
    wallet_side* side;
    lt::peer_connection_handle connection;
  };
  struct torrent : lt::torrent_plugin {
    explicit torrent(wallet_side* s) : side(s) {}
    std::shared_ptr<lt::peer_plugin> new_connection(const lt::peer_connection_handle& pc) override {
      return std::make_shared<peer>(side, pc);
    }
    wallet_side* side;
  };
  struct plugin : lt::plugin {
    explicit plugin(wallet_side* s) : side(s) {}
    std::shared_ptr<lt::torrent_plugin> new_torrent(const lt::torrent_handle&,
                                                    lt::client_data_t) override {
      return std::make_shared<torrent>(side);
    }
    wallet_side* side;
  };

  // Returns a copy taken under the lock, so a caller on another thread gets a consistent snapshot.
  std::vector<std::string> messages() {
    std::lock_guard<std::mutex> lock(mutex);
    return received;
  }
};

// Two seeds keep their link (the engine drops it by default): the wallet's
// requests need a live peer after the download.
lt::settings_pack keep_seed_links() {
  lt::settings_pack s;
  // Without this, two finished seeds would drop the link the wallet's later requests still need.
  s.set_bool(lt::settings_pack::close_redundant_connections, false);
  return s;
}

// The wallet process's id, asked of the bridge on the network thread, where it lives.
int bridge_pid(lt::session& ses, wallet_plugin_handle& handle) {
  // The task runs on the session's context, and this thread blocks on its future. Capturing `ask`
  // by reference holds only because get() returns before `ask` goes out of scope.
  std::packaged_task<int()> ask([&] { return handle.plugin()->bridge().process_id(); });
  auto asked = ask.get_future();
  boost::asio::post(ses.get_context(), [&ask] { ask(); });
  return asked.get();
}

// Builds a request addressed to the wallet's peer numbered `number`.
lt::entry with_peer(const char* method, std::int32_t number) {
  lt::entry e = request(method);
  e["peer_id"] = pelmo::wallet::peer_number_bytes(number);
  return e;
}

// The wallet's registration of the "mw_test" message and its first message to
// peer 0, as the scripted wallet sends them.
std::pair<lt::entry, lt::entry> registration_and_hello() {
  // Version "9" is what the tests later expect in the "running 9 0" alert and in wallet_version.
  lt::entry reg = request("register_extensions");
  reg["msgs"] = lt::entry::list_type{lt::entry("mw_test")};
  reg["version"] = "9";
  lt::entry hello = with_peer("send_extended", 0);
  hello["msg_id"] = "mw_test";
  hello["msg"] = "hello";
  return {reg, hello};
}

TEST(WalletPlugin, TypesPeersAndCarriesTheWalletsRequests) {
  loopback::temp_folder dir("pelmo-wallet-swarm");
  const auto wallet_dir = dir.path() / "wallet";
  std::filesystem::create_directories(wallet_dir);
  // One torrent comes from the wallet peer, the other from the plain peer.
  loopback::write_random_file(dir.path() / "a" / "a.bin", 512 << 10);
  loopback::write_random_file(dir.path() / "b" / "b.bin", 512 << 10);
  const auto ta =
      loopback::make_torrent(dir.path() / "a" / "a.bin", dir.path() / "a.torrent", 16384);
  const auto tb =
      loopback::make_torrent(dir.path() / "b" / "b.bin", dir.path() / "b.torrent", 16384);

  const auto [reg, hello] = registration_and_hello();
  // The script holds "choke_all" and "ban_peer" until the file "ban" appears, so the download and
  // the hello finish first.
  write_script(
      wallet_dir,
      {"connect", "expect unchoke_slots", "send " + hex_of(reg), "expect on_extension_handshake",
       "send " + hex_of(hello), "waitfile ban", "send " + hex_of(request("choke_all")),
       "send " + hex_of(with_peer("ban_peer", 0)), "expect on_peer_disconnected", "wait_eof"});

  // Before the sessions: the wallet may still report while they go.
  alert_log alerts;
  // Declared before the sessions, so it is destroyed after them while their plugins still point at
  // it.
  wallet_side side;
  auto us = loopback::make_session(keep_seed_links());
  auto wallet_peer = loopback::make_session(keep_seed_links());
  auto plain_peer = loopback::make_session();
  wallet_peer->add_extension(std::make_shared<wallet_side::plugin>(&side));

  pelmo::wallet::wallet_bridge_options options;
  options.time_scale = 1000;
  auto plugin = std::make_shared<pelmo::wallet::wallet_plugin>(
      us->get_context(), fake_wallet_path(), std::vector<std::string>{}, wallet_dir.string(),
      alerts.callback(), options);
  wallet_plugin_handle handle;
  handle.reset(plugin);
  us->add_extension(plugin);
  // The torrents are added only once the wallet is running, so the first peers are already seen by
  // a live wallet.
  ASSERT_TRUE(alerts.wait_for("running 9 0"));

  wallet_peer->add_torrent(loopback::add_params(ta, dir.path() / "a"));
  plain_peer->add_torrent(loopback::add_params(tb, dir.path() / "b"));
  // Both torrents save into "us". Their file names differ, so they do not collide.
  const lt::torrent_handle mine = us->add_torrent(loopback::add_params(ta, dir.path() / "us"));
  const lt::torrent_handle other = us->add_torrent(loopback::add_params(tb, dir.path() / "us"));
  loopback::connect(mine, *wallet_peer);
  loopback::connect(other, *plain_peer);

  int finished = 0;
  const auto watch = [&](const std::vector<lt::alert*>& batch) {
    for (auto* a : batch)
      if (lt::alert_cast<lt::torrent_finished_alert>(a)) ++finished;
  };
  // Both downloads must be finished and the hello received. On timeout the message prints the
  // wallet's log and the alerts.
  ASSERT_TRUE(
      loopback::wait_until({{us.get(), watch}, {wallet_peer.get(), {}}, {plain_peer.get(), {}}},
                           30s, [&] { return finished == 2 && !side.messages().empty(); }))
      << finished << " " << read_file(wallet_dir / "received.txt")
      << ::testing::PrintToString(alerts.texts());
  // The wallet named the message "mw_test", and it went out under the id 42 that the peer
  // announced.
  EXPECT_EQ(side.messages(), std::vector<std::string>{"42 hello"});

  const wallet_stats stats = handle.get_stats(mine);
  EXPECT_TRUE(stats.has_wallet_torrent);
  EXPECT_EQ(stats.wallet_version, "9");
  // 512 << 10 is 524288 bytes, the whole file.
  EXPECT_GE(stats.bytes_from_wallet_peers, 512 << 10);
  EXPECT_EQ(stats.bytes_from_other_peers, 0);
  EXPECT_EQ(stats.wallet_status, 0);
  const wallet_stats plain = handle.get_stats(other);
  // The flag is true for this torrent as well, although it has no wallet peer. Only an invalid
  // handle gives false.
  EXPECT_TRUE(plain.has_wallet_torrent);
  EXPECT_EQ(plain.bytes_from_wallet_peers, 0);
  EXPECT_GE(plain.bytes_from_other_peers, 512 << 10);
  EXPECT_FALSE(handle.get_stats(lt::torrent_handle()).has_wallet_torrent);

  // Creating this file releases the script's "waitfile ban".
  std::ofstream(wallet_dir / "ban").put('\n');
  const auto received = [&](const std::string& text) {
    return read_file(wallet_dir / "received.txt").find(text) != std::string::npos;
  };
  ASSERT_TRUE(
      loopback::wait_until(*us, 20s, [&] { return received("'method': 'on_peer_disconnected'"); }));
  const std::string log = read_file(wallet_dir / "received.txt");
  // The one wallet peer, registered as 0; the plain peer never is.
  EXPECT_NE(log.find("'method': 'on_extension_handshake', 'peer_id': '00000000'"),
            std::string::npos)
      << log;
  // Nothing in the log is addressed to a second peer number.
  EXPECT_EQ(log.find("'peer_id': '01000000'"), std::string::npos);
  EXPECT_NE(log.find("'method': 'sent_interested', 'peer_id': '00000000'"), std::string::npos);
  EXPECT_NE(log.find("'downloaded': "), std::string::npos);
  // The log contains a piece-pass report with an empty peers map.
  EXPECT_NE(log.find("'method': 'on_piece_pass', 'peers': {}"), std::string::npos) << log;

  // The banned address stays away, also under a fresh peer id (another session
  // on 127.0.0.1).
  auto fresh = loopback::make_session();
  const lt::torrent_handle fresh_seed =
      fresh->add_torrent(loopback::add_params(ta, dir.path() / "a"));
  ASSERT_TRUE(loopback::wait_until(*fresh, 20s, [&] { return fresh_seed.status().is_seeding; }));
  // The port identifies this session's connection among the disconnect alerts.
  const auto fresh_port = fresh->listen_port();
  bool turned_away = false;
  loopback::connect(mine, *fresh);
  ASSERT_TRUE(
      loopback::wait_until({{us.get(),
                             [&](const std::vector<lt::alert*>& batch) {
                               for (auto* a : batch) {
                                 // Only a disconnect on `mine`, from the fresh port, with the
                                 // peer_banned error counts.
                                 if (const auto* d = lt::alert_cast<lt::peer_disconnected_alert>(a))
                                   if (d->handle == mine && d->endpoint.port() == fresh_port &&
                                       d->error == lt::errors::peer_banned)
                                     turned_away = true;
                               }
                             }},
                            {fresh.get(), {}}},
                           20s, [&] { return turned_away; }));
  // Asked while the plugin still exists, because the handle is emptied next.
  const int pid = bridge_pid(*us, handle);
  // The plugin must not outlive the session's context.
  handle.reset(nullptr);
  // Drops the test's own reference, so the plugin is released no later than the session.
  plugin.reset();
  us.reset();
  // Ends the fake wallet if it still runs. A pid of 0 or less is skipped.
  kill_process(pid);
}

TEST(WalletPlugin, ARepeatedHandshakeKeepsThePeersNumberAndWideIdsAreRefused) {
  loopback::temp_folder dir("pelmo-wallet-handshake");
  const auto wallet_dir = dir.path() / "wallet";
  std::filesystem::create_directories(wallet_dir);
  loopback::write_random_file(dir.path() / "a" / "a.bin", 256 << 10);
  loopback::write_random_file(dir.path() / "b" / "b.bin", 256 << 10);
  const auto ta =
      loopback::make_torrent(dir.path() / "a" / "a.bin", dir.path() / "a.torrent", 16384);
  const auto tb =
      loopback::make_torrent(dir.path() / "b" / "b.bin", dir.path() / "b.torrent", 16384);

  const auto [reg, hello] = registration_and_hello();
  write_script(wallet_dir, {"connect", "expect unchoke_slots", "send " + hex_of(reg),
                            "waitfile hello", "send " + hex_of(hello), "wait_eof"});

  alert_log alerts;
  // One peer announces 42 and then 43; the other announces an id beyond a byte.
  wallet_side repeating(42, 43);
  // 300 does not fit in a byte.
  wallet_side wide(300);
  auto us = loopback::make_session(keep_seed_links());
  auto repeating_peer = loopback::make_session(keep_seed_links());
  auto wide_peer = loopback::make_session();
  repeating_peer->add_extension(std::make_shared<wallet_side::plugin>(&repeating));
  wide_peer->add_extension(std::make_shared<wallet_side::plugin>(&wide));

  pelmo::wallet::wallet_bridge_options options;
  options.time_scale = 1000;
  auto plugin = std::make_shared<pelmo::wallet::wallet_plugin>(
      us->get_context(), fake_wallet_path(), std::vector<std::string>{}, wallet_dir.string(),
      alerts.callback(), options);
  wallet_plugin_handle handle;
  handle.reset(plugin);
  us->add_extension(plugin);
  ASSERT_TRUE(alerts.wait_for("running 9 0"));

  repeating_peer->add_torrent(loopback::add_params(ta, dir.path() / "a"));
  wide_peer->add_torrent(loopback::add_params(tb, dir.path() / "b"));
  const lt::torrent_handle from_repeating =
      us->add_torrent(loopback::add_params(ta, dir.path() / "us"));
  const lt::torrent_handle from_wide = us->add_torrent(loopback::add_params(tb, dir.path() / "us"));
  loopback::connect(from_repeating, *repeating_peer);
  loopback::connect(from_wide, *wide_peer);
  int finished = 0;
  const auto watch = [&](const std::vector<lt::alert*>& batch) {
    for (auto* a : batch)
      if (lt::alert_cast<lt::torrent_finished_alert>(a)) ++finished;
  };
  // The second handshake went out ahead of the pieces: done once they are in.
  ASSERT_TRUE(
      loopback::wait_until({{us.get(), watch}, {repeating_peer.get(), {}}, {wide_peer.get(), {}}},
                           30s, [&] { return finished == 2; }));

  // The wallet's message to peer 0 goes out under the id announced last.
  std::ofstream(wallet_dir / "hello").put('\n');
  ASSERT_TRUE(loopback::wait_until({{us.get(), {}}, {repeating_peer.get(), {}}}, 20s,
                                   [&] { return !repeating.messages().empty(); }));
  // After the second handshake the message goes out under 43, not 42.
  EXPECT_EQ(repeating.messages(), std::vector<std::string>{"43 hello"});
  // The peer whose id does not fit was never given the message.
  EXPECT_TRUE(wide.messages().empty());

  // One peer, registered once as 0; the one with the wide id is a plain peer. The
  // wallet writes what it reads as it reads it: wait for the handshake's line.
  const char* handshake = "'method': 'on_extension_handshake'";
  // The result is not checked here. The expectations below report any failure together with the
  // log.
  loopback::wait_until({{us.get(), {}}, {repeating_peer.get(), {}}}, 20s, [&] {
    return read_file(wallet_dir / "received.txt").find(handshake) != std::string::npos;
  });
  const std::string log = read_file(wallet_dir / "received.txt");
  std::size_t handshakes = 0;
  // Counts every occurrence, moving one character past each match.
  for (std::size_t at = 0; (at = log.find(handshake, at)) != std::string::npos; ++at) ++handshakes;
  // Only one handshake line, although the repeating peer sent two handshakes.
  EXPECT_EQ(handshakes, 1u) << log;
  EXPECT_NE(log.find("'method': 'on_extension_handshake', 'peer_id': '00000000'"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("'peer_id': '01000000'"), std::string::npos) << log;
  // The peer with the wide id is counted as an ordinary peer.
  const wallet_stats plain = handle.get_stats(from_wide);
  EXPECT_EQ(plain.bytes_from_wallet_peers, 0);
  EXPECT_GE(plain.bytes_from_other_peers, 256 << 10);

  const int pid = bridge_pid(*us, handle);
  handle.reset(nullptr);
  plugin.reset();
  us.reset();
  kill_process(pid);
}

TEST(WalletPlugin, SwarmPercentPicksTorrentsByTheirInfoHash) {
  // Sets the leading bytes of a hash and leaves the rest as the default value.
  const auto hash = [](std::initializer_list<unsigned char> first) {
    lt::sha1_hash h;
    std::copy(first.begin(), first.end(), reinterpret_cast<unsigned char*>(h.data()));
    return h;
  };
  struct {
    lt::sha1_hash info_hash;
    int percent;
    bool selected;
  } const cases[] = {
      {hash({0x00, 0x00, 0x00, 0x80}), 50, true},   // x = 50.0000000116
      {hash({0xff, 0xff, 0xff, 0xff}), 50, false},  // x = 100
      {hash({0xff, 0xff, 0xff, 0xff}), 99, false},
      {hash({0xff, 0xff, 0xff, 0xff}), 100, true},
      {hash({0x00, 0x00, 0x00, 0x00}), 0, false},
      {hash({0x00, 0x00, 0x00, 0x00}), 1, true},
      {hash({0x00, 0x00, 0x00, 0x00}), -5, false},
      {hash({0x29, 0x5c, 0x8f, 0x02}), 1, true},  // 1.0000000 exactly rounds to 1
  };
  // The table's outcomes include the following: percent 0 and negative percents select nothing,
  // and the all-ones leading bytes are selected only at 100.
  for (const auto& c : cases)
    EXPECT_EQ(pelmo::wallet::selected_by_swarm_percent(c.info_hash, c.percent), c.selected)
        << c.percent;
}

// With no plugin, every call on the handle does nothing and get_stats returns default values.
TEST(WalletPluginHandle, AnEmptyHandleDoesNothing) {
  wallet_plugin_handle handle;
  handle.start();
  handle.stop();
  handle.set_swarm_percent(5);
  handle.set_alert_callback([](const alert&) {});
  const wallet_stats stats = handle.get_stats(lt::torrent_handle());
  EXPECT_EQ(stats.wallet_version, "");
  EXPECT_EQ(stats.bytes_from_other_peers, 0);
  EXPECT_FALSE(stats.has_wallet_torrent);
  EXPECT_TRUE(handle.empty());
}

}  // namespace

}  // namespace pelmo::wallet
