#include "wallet/wallet_plugin.hpp"

#include <fstream>
#include <future>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/extensions.hpp>
#include <libtorrent/peer_connection_handle.hpp>

#include "tests/support/loopback_swarm.hpp"
#include "tests/wallet/wallet_test_support.hpp"
#include "wallet/wallet_message.hpp"
#include "wallet/wallet_plugin_handle.hpp"

namespace {

using namespace wallet_test;
using namespace std::chrono_literals;

// The other side of a wallet peer: announces "mw_test" as message 42 (clear of the engine's own
// numbers) and keeps what arrives under it. Any thread may read what it got.
struct wallet_side {
  std::mutex mutex;
  std::vector<std::string> received;

  struct peer : lt::peer_plugin {
    explicit peer(wallet_side* s) : side(s) {}
    void add_handshake(lt::entry& h) override { h["m"]["mw_test"] = 42; }
    bool on_extended(int length, int msg, lt::span<char const> body) override {
      if (msg != 42) return false;
      if (body.size() < length) return true;
      std::lock_guard<std::mutex> lock(side->mutex);
      side->received.emplace_back(body.data(), body.size());
      return true;
    }
    wallet_side* side;
  };
  struct torrent : lt::torrent_plugin {
    explicit torrent(wallet_side* s) : side(s) {}
    std::shared_ptr<lt::peer_plugin> new_connection(const lt::peer_connection_handle&) override {
      return std::make_shared<peer>(side);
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

  std::vector<std::string> messages() {
    std::lock_guard<std::mutex> lock(mutex);
    return received;
  }
};

lt::entry with_peer(const char* method, std::int32_t number) {
  lt::entry e = request(method);
  e["peer_id"] = qztwallet::peer_number_bytes(number);
  return e;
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

  lt::entry reg = request("register_extensions");
  reg["msgs"] = lt::entry::list_type{lt::entry("mw_test")};
  reg["version"] = "9";
  lt::entry hello = with_peer("send_extended", 0);
  hello["msg_id"] = "mw_test";
  hello["msg"] = "hello";
  write_script(
      wallet_dir,
      {"connect", "expect unchoke_slots", "send " + hex_of(reg), "expect on_extension_handshake",
       "send " + hex_of(hello), "waitfile ban", "send " + hex_of(request("choke_all")),
       "send " + hex_of(with_peer("ban_peer", 0)), "expect on_peer_disconnected", "wait_eof"});

  // Before the sessions: the wallet may still report while they go.
  alert_log alerts;
  wallet_side side;
  auto us = loopback::make_session();
  auto wallet_peer = loopback::make_session();
  auto plain_peer = loopback::make_session();
  wallet_peer->add_extension(std::make_shared<wallet_side::plugin>(&side));

  qztwallet::wallet_bridge_options options;
  options.time_scale = 1000;
  auto plugin = std::make_shared<qztwallet::wallet_plugin>(
      us->get_context(), fake_wallet_path(), std::vector<std::string>{}, wallet_dir.string(),
      alerts.callback(), options);
  wallet_plugin_handle handle;
  handle.reset(plugin);
  us->add_extension(plugin);
  ASSERT_TRUE(alerts.wait_for("running 9 0"));

  wallet_peer->add_torrent(loopback::add_params(ta, dir.path() / "a"));
  plain_peer->add_torrent(loopback::add_params(tb, dir.path() / "b"));
  const lt::torrent_handle mine = us->add_torrent(loopback::add_params(ta, dir.path() / "us"));
  const lt::torrent_handle other = us->add_torrent(loopback::add_params(tb, dir.path() / "us"));
  loopback::connect(mine, *wallet_peer);
  loopback::connect(other, *plain_peer);

  int finished = 0;
  const auto watch = [&](const std::vector<lt::alert*>& batch) {
    for (auto* a : batch)
      if (lt::alert_cast<lt::torrent_finished_alert>(a)) ++finished;
  };
  ASSERT_TRUE(
      loopback::wait_until({{us.get(), watch}, {wallet_peer.get(), {}}, {plain_peer.get(), {}}},
                           30s, [&] { return finished == 2 && !side.messages().empty(); }))
      << finished << " " << read_file(wallet_dir / "received.txt")
      << ::testing::PrintToString(alerts.texts());
  EXPECT_EQ(side.messages(), std::vector<std::string>{"hello"});

  const libtorrent::wallet_stats stats = handle.get_stats(mine);
  EXPECT_TRUE(stats.has_wallet_torrent);
  EXPECT_EQ(stats.wallet_version, "9");
  EXPECT_GE(stats.bytes_from_wallet_peers, 512 << 10);
  EXPECT_EQ(stats.bytes_from_other_peers, 0);
  EXPECT_EQ(stats.wallet_status, 0);
  const libtorrent::wallet_stats plain = handle.get_stats(other);
  EXPECT_TRUE(plain.has_wallet_torrent);
  EXPECT_EQ(plain.bytes_from_wallet_peers, 0);
  EXPECT_GE(plain.bytes_from_other_peers, 512 << 10);
  EXPECT_FALSE(handle.get_stats(lt::torrent_handle()).has_wallet_torrent);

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
  EXPECT_EQ(log.find("'peer_id': '01000000'"), std::string::npos);
  EXPECT_NE(log.find("'method': 'sent_interested', 'peer_id': '00000000'"), std::string::npos);
  EXPECT_NE(log.find("'downloaded': "), std::string::npos);
  EXPECT_NE(log.find("'method': 'on_piece_pass', 'peers': {}"), std::string::npos) << log;

  // The banned peer stays away.
  loopback::connect(mine, *wallet_peer);
  std::vector<lt::peer_info> peers;
  ASSERT_TRUE(loopback::wait_until(*us, 5s, [&] {
    mine.get_peer_info(peers);
    return peers.size() <= 1;
  }));
  // The bridge is asked on the network thread, where it lives.
  std::packaged_task<int()> ask_pid([&] { return handle.plugin()->bridge().process_id(); });
  auto asked_pid = ask_pid.get_future();
  boost::asio::post(us->get_context(), [&ask_pid] { ask_pid(); });
  const int pid = asked_pid.get();
  // The plugin must not outlive the session's context.
  handle.reset(nullptr);
  plugin.reset();
  us.reset();
  kill_process(pid);
}

TEST(WalletPlugin, SwarmPercentPicksTorrentsByTheirInfoHash) {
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
  for (const auto& c : cases)
    EXPECT_EQ(qztwallet::selected_by_swarm_percent(c.info_hash, c.percent), c.selected)
        << c.percent;
}

TEST(WalletPluginHandle, AnEmptyHandleDoesNothing) {
  wallet_plugin_handle handle;
  handle.start();
  handle.stop();
  handle.set_swarm_percent(5);
  handle.set_alert_callback([](const qztwallet::alert&) {});
  const libtorrent::wallet_stats stats = handle.get_stats(lt::torrent_handle());
  EXPECT_EQ(stats.wallet_version, "");
  EXPECT_EQ(stats.bytes_from_other_peers, 0);
  EXPECT_FALSE(stats.has_wallet_torrent);
  EXPECT_TRUE(handle.empty());
}

}  // namespace
