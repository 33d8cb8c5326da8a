// The engine does not dial its own listen sockets, and only those: another client
// on this machine that listens on our port at another loopback address is a peer
// like any other. Real sessions on loopback: ours with the guard at
// 127.0.0.1:<port>, a seeding stand-in for the other client at 127.0.0.7 on the
// same port.
#include "engine/self_connection_guard.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/torrent_status.hpp>

#include "tests/support/eventually.hpp"
#include "tests/support/loopback_swarm.hpp"
#include "tests/support/temp_folder.hpp"

namespace pelmo::engine {

namespace {

using namespace std::chrono_literals;

lt::address addr(const char* text) { return lt::make_address(text); }

struct listen_case {
  const char* listen_interfaces;
  const char* address;
  bool listens;
};

const listen_case listen_cases[] = {
    {"127.0.0.1:6881", "127.0.0.1", true},
    // Other clients on this machine, at other loopback addresses on our port.
    {"127.0.0.1:6881", "127.0.0.7", false},
    {"127.0.0.1:6882", "127.0.0.2", false},
    {"127.0.0.1:6881,127.0.0.2:6881s", "127.0.0.2", true},
    {" 10.0.0.1:1 , 127.0.0.1:6881l", "127.0.0.1", true},
    {"127.0.0.1:", "127.0.0.1", true},
    // A wildcard listens at each of the machine's addresses of its family.
    {"0.0.0.0:6881", "127.0.0.1", true},
    {"0.0.0.0:6881", "192.0.2.2", true},
    {"0.0.0.0:6881", "127.0.0.7", false},
    {"0.0.0.0:6881", "::1", false},
    {"[::]:6881", "::1", true},
    {"[::]:6881", "2001:db8::2", true},
    {"[::]:6881", "127.0.0.1", false},
    {"[::1]:6881", "::1", true},
    {"[::1]:6881", "2001:db8::2", false},
    // A device listens at its own addresses.
    {"lo:6881", "127.0.0.1", true},
    {"lo:6881", "::1", true},
    {"lo:6881", "192.0.2.2", false},
    {"eth0:6881", "192.0.2.2", true},
    {"wlan0:6881", "192.0.2.2", false},
    // Nothing listens: no entry (before the saved settings are in), or none the
    // engine can read.
    {"", "127.0.0.1", false},
    {"127.0.0.1", "127.0.0.1", false},
    {"[::1:6881", "::1", false},
    {"[::1]6881", "::1", false},
    {":6881", "127.0.0.1", false},
    {",,", "127.0.0.1", false},
};

TEST(SelfConnectionGuard, CountsOnlyTheAddressesTheEngineListensAt) {
  const std::vector<interface_address> machine = {{"lo", addr("127.0.0.1")},
                                                  {"lo", addr("::1")},
                                                  {"eth0", addr("192.0.2.2")},
                                                  {"eth0", addr("2001:db8::2")}};
  for (const listen_case& c : listen_cases) {
    EXPECT_EQ(listens_at(c.listen_interfaces, addr(c.address), machine), c.listens)
        << '"' << c.listen_interfaces << "\" at " << c.address;
  }
}

TEST(SelfConnectionGuard, AWildcardStandsForThisMachinesAddresses) {
  const std::vector<interface_address> machine = machine_addresses();
  EXPECT_TRUE(std::any_of(machine.begin(), machine.end(), [](const interface_address& i) {
    return i.address == addr("127.0.0.1");
  }));
  EXPECT_TRUE(listens_at("0.0.0.0:6881", addr("127.0.0.1"), machine));
  // Loopback's other addresses route to this machine but are no interface's.
  EXPECT_FALSE(listens_at("0.0.0.0:6881", addr("127.0.0.7"), machine));
}

// Settings as the program's peers have them: one connection per address, uTP as
// well as TCP, and exactly the port asked for (the engine would otherwise take the
// next one when it is held).
lt::settings_pack peer_settings(const std::string& listen) {
  lt::settings_pack s = loopback::test_settings();
  s.set_str(lt::settings_pack::listen_interfaces, listen);
  s.set_int(lt::settings_pack::max_retry_port_bind, 0);
  s.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, false);
  s.set_bool(lt::settings_pack::enable_outgoing_utp, true);
  s.set_bool(lt::settings_pack::enable_incoming_utp, true);
  return s;
}

// A session that listens with TCP and uTP at the one address of its settings;
// nullptr when some socket could not be opened there.
std::unique_ptr<lt::session> listening_session(lt::session_params params) {
  auto ses = std::make_unique<lt::session>(std::move(params));
  bool tcp = false;
  bool utp = false;
  bool failed = false;
  const bool answered = loopback::wait_until(
      *ses, 30s, [&] { return failed || (tcp && utp); },
      [&](const std::vector<lt::alert*>& alerts) {
        for (const lt::alert* a : alerts) {
          if (lt::alert_cast<lt::listen_failed_alert>(a)) failed = true;
          if (const auto* ok = lt::alert_cast<lt::listen_succeeded_alert>(a)) {
            tcp = tcp || ok->socket_type == lt::socket_type_t::tcp;
            utp = utp || ok->socket_type == lt::socket_type_t::utp;
          }
        }
      });
  if (!answered || failed) return nullptr;
  return ses;
}

TEST(SelfConnectionGuard, APeerOnOurPortAtAnotherLoopbackAddressIsDialled) {
  loopback::temp_folder dir("pelmo-self-guard");
  loopback::write_random_file(dir.path() / "seed" / "other.bin", 512 * 1024);
  const loopback::test_torrent t = loopback::make_torrent(dir.path() / "seed" / "other.bin",
                                                          dir.path() / "other.torrent", 16 * 1024);

  // Ours takes a port on 127.0.0.1; the stand-in takes the same port at 127.0.0.7.
  // Only a socket some other program holds at 127.0.0.7 can stop that: then both
  // start again on a new port.
  std::unique_ptr<lt::session> ours;
  std::unique_ptr<lt::session> other;
  for (int attempt = 0; attempt < 5 && !other; ++attempt) {
    lt::session_params params(peer_settings("127.0.0.1:0"));
    params.extensions.push_back(std::make_shared<self_connection_guard>());
    ours = listening_session(std::move(params));
    ASSERT_TRUE(ours) << "our session did not listen on 127.0.0.1";
    other = listening_session(
        lt::session_params(peer_settings("127.0.0.7:" + std::to_string(ours->listen_port()))));
  }
  ASSERT_TRUE(other) << "the stand-in found no port of ours free at 127.0.0.7";
  const unsigned short port = ours->listen_port();
  ASSERT_EQ(other->listen_port(), port);
  const lt::tcp::endpoint own(addr("127.0.0.1"), port);
  const lt::tcp::endpoint stand_in(addr("127.0.0.7"), port);

  other->async_add_torrent(loopback::add_params(t, dir.path() / "seed"));
  ASSERT_TRUE(loopback::wait_until(*other, 60s, [&] {
    const lt::torrent_handle h = other->find_torrent(t.id);
    return h.is_valid() && h.status({}).is_seeding;
  })) << "the stand-in did not start seeding";
  lt::torrent_handle h = ours->add_torrent(loopback::add_params(t, dir.path() / "ours"));

  h.connect_peer(stand_in);
  // Our own listen socket, as a tracker names it to a lone peer.
  h.connect_peer(own);

  bool own_refused = false;
  int other_refused = 0;
  const auto on_ours = [&](const std::vector<lt::alert*>& alerts) {
    for (const lt::alert* a : alerts) {
      const auto* d = lt::alert_cast<lt::peer_disconnected_alert>(a);
      // The guard's mark: a connect refused although something listens there.
      if (!d || d->op != lt::operation_t::connect ||
          d->error != lt::error_code(ECONNREFUSED, lt::generic_category()))
        continue;
      if (d->endpoint == own) own_refused = true;
      if (d->endpoint == stand_in) ++other_refused;
    }
  };
  // A refused connect to the stand-in ends the wait early: the guard took it for us.
  loopback::wait_until({{ours.get(), on_ours}, {other.get(), {}}}, 90s, [&] {
    return other_refused > 0 || (own_refused && h.status({}).is_seeding);
  });
  EXPECT_EQ(other_refused, 0) << "the connect to the stand-in was ended as one to ourselves";
  EXPECT_TRUE(own_refused) << "the connection to our own listen socket was not ended";
  const lt::torrent_status st = h.status({});
  EXPECT_TRUE(st.is_seeding) << "downloaded " << st.total_wanted_done << " of "
                             << t.info->total_size() << " bytes from the stand-in";
}

}  // namespace

}  // namespace pelmo::engine
