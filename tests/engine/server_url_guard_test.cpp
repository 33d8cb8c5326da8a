// The engine never fetches the program's own web server through a torrent's web
// seeds and trackers, and fetches every other program's as ever, on whatever
// address of this machine it listens: only what reaches the server's own
// listening sockets is held back. Real sessions on loopback; the server's stand-in
// listens at 127.0.0.1, other programs on the same port at 127.0.0.2, 127.0.0.3
// and ::1.
#include "engine/server_url_guard.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/announce_entry.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>

#include "tests/support/local_proxy.hpp"
#include "tests/support/loopback_listener.hpp"
#include "tests/support/loopback_swarm.hpp"
#include "tests/support/port_runs.hpp"
#include "tests/support/temp_folder.hpp"

namespace pelmo::engine {

namespace {

using namespace std::chrono_literals;

lt::address address_of(const char* text) { return lt::make_address(text); }

struct takes_case {
  const char* listen;
  const char* to;
  bool takes;
};

const takes_case takes_cases[] = {
    {"127.0.0.1", "127.0.0.1", true},
    {"127.0.0.1", "::ffff:127.0.0.1", true},
    // The system sends a connection to the unspecified address to 127.0.0.1.
    {"127.0.0.1", "0.0.0.0", true},
    {"127.0.0.1", "::", false},
    // Other programs' sockets on the same port.
    {"127.0.0.1", "127.0.0.2", false},
    {"127.0.0.1", "127.0.0.3", false},
    {"127.0.0.1", "::1", false},
    {"127.0.0.1", "192.0.2.2", false},
    {"192.0.2.2", "192.0.2.2", true},
    {"192.0.2.2", "127.0.0.1", false},
    {"192.0.2.2", "0.0.0.0", false},
    // Every address of the machine: loopback's whole network and each interface's.
    {"0.0.0.0", "127.0.0.1", true},
    {"0.0.0.0", "127.0.0.9", true},
    {"0.0.0.0", "0.0.0.0", true},
    {"0.0.0.0", "192.0.2.2", true},
    {"0.0.0.0", "192.0.2.3", false},
    {"0.0.0.0", "::1", false},
    {"not an address", "127.0.0.1", false},
};

TEST(ServerUrlGuard, TheServerTakesConnectionsOnlyAtTheAddressesItsSocketListensAt) {
  const std::vector<interface_address> interfaces = {{"lo", address_of("127.0.0.1")},
                                                     {"lo", address_of("::1")},
                                                     {"eth0", address_of("192.0.2.2")}};
  for (const takes_case& c : takes_cases) {
    EXPECT_EQ(server_takes({c.listen, {38565}}, address_of(c.to), interfaces), c.takes)
        << c.listen << " taking " << c.to;
  }
}

struct server_url_case {
  const char* url;
  bool aimed;
};

// The server at 127.0.0.1, ports 38565 to 38567, on a machine named
// "box.example" at 192.0.2.2, whose name resolves to 127.0.1.1.
const server_url_case loopback_server_cases[] = {
    {"http://127.0.0.1:38565/gui/token.html", true},
    {"http://admin:secret@127.0.0.1:38567/gui/", true},
    {"http://127.0.0.1:38568/gui/", false},
    {"http://127.0.0.1/gui/", false},
    {"HTTP://LocalHost:38566/announce", true},
    {"http://localhost.:38566", true},
    {"http://x.localhost:38566", true},
    {"http://0.0.0.0:38565/", true},
    {"http://127.1:38565/", true},
    {"http://2130706433:38565/", true},
    {"http://0x7f000001:38565/", true},
    {"http://[::ffff:127.0.0.1]:38565/", true},
    // Other programs on the server's port.
    {"http://127.0.0.2:38565/announce", false},
    {"http://127.0.0.3:38565/data.bin", false},
    {"http://127.7.7.7:38565/", false},
    {"http://[::1]:38565/", false},
    {"http://[::]:38565/", false},
    {"http://[fe80::1%25lo]:38565/", false},
    {"http://192.0.2.2:38565/", false},
    {"http://box.example:38565/", false},
    {"http://BOX:38565/", false},
    {"http://peers.example:38565/", false},
    // Read as the engine reads it: the authority ends at the first "/", the
    // port as atoi() reads it; the user's part ends at an "@", either.
    {"http://127.0.0.1:38565abc/", true},
    {"http://127.0.0.1:38565?x=1", true},
    {"http://peers.example?@127.0.0.1:38565/", true},
    {"http://user@peers.example@127.0.0.1:38565/", true},
    {"http://user@127.0.0.1:38565@peers.example/", true},
    {"http://peers.example/@127.0.0.1:38565/", false},
    {"https://127.0.0.1:38565/", true},
    {"udp://127.0.0.1:38565/announce", false},
    {"127.0.0.1:38565", false},
};

// The same server listening on every address of the machine.
const server_url_case every_address_cases[] = {
    {"http://127.0.0.1:38565/", true},   {"http://127.7.7.7:38565/", true},
    {"http://0.0.0.0:38565/", true},     {"http://192.0.2.2:38565/", true},
    {"http://box.example:38565/", true}, {"http://BOX:38565/", true},
    {"http://192.0.2.3:38565/", false},  {"http://[::1]:38565/", false},
    {"http://localhost:38568/", false},
};

TEST(ServerUrlGuard, TellsUrlsThatReachTheServersSockets) {
  local_machine machine;
  machine.interfaces = {{"lo", address_of("127.0.0.1")}, {"eth0", address_of("192.0.2.2")}};
  machine.name = "box.example";
  machine.name_addresses = {address_of("127.0.1.1")};
  const server_sockets loopback{"127.0.0.1", {38565, 38566, 38567}};
  for (const server_url_case& c : loopback_server_cases)
    EXPECT_EQ(aimed_at_server(c.url, loopback, machine), c.aimed) << c.url;
  const server_sockets every{"0.0.0.0", {38565, 38566, 38567}};
  for (const server_url_case& c : every_address_cases)
    EXPECT_EQ(aimed_at_server(c.url, every, machine), c.aimed) << c.url;
  EXPECT_FALSE(aimed_at_server("http://127.0.0.1:38565/", {"127.0.0.1", {}}, machine));

  // A machine whose name resolves to the server's own address.
  machine.name_addresses = {address_of("127.0.0.1")};
  EXPECT_TRUE(aimed_at_server("http://box:38565/", loopback, machine));
}

// The names of a hosts file, each with its address.
struct hosts_case {
  const char* text;
  std::vector<std::pair<std::string, std::string>> names;
};

const hosts_case hosts_cases[] = {
    {"127.0.0.1 localhost\n127.0.0.1 runsc\n",
     {{"localhost", "127.0.0.1"}, {"runsc", "127.0.0.1"}}},
    {"127.0.1.1\tBox.Example box  # this machine\n",
     {{"box.example", "127.0.1.1"}, {"box", "127.0.1.1"}}},
    {"# 127.0.0.1 commented\n\n::1 ip6-localhost\r\n", {{"ip6-localhost", "::1"}}},
    {"not-an-address name\n10.0.0.5\n::ffff:127.0.0.1 mapped\n", {{"mapped", "127.0.0.1"}}},
};

TEST(ServerUrlGuard, ReadsTheNamesOfTheHostsFile) {
  for (const hosts_case& c : hosts_cases) {
    std::vector<std::pair<std::string, std::string>> names;
    for (const hosts_name& h : parse_hosts(c.text))
      names.emplace_back(h.name, h.address.to_string());
    EXPECT_EQ(names, c.names) << c.text;
  }
}

// A name the hosts file gives one of the server's addresses reaches the server,
// as the resolver reads that file first; one it gives another address does not.
TEST(ServerUrlGuard, NamesOfTheHostsFileReachTheServerAtTheAddressesTheyGive) {
  local_machine machine;
  machine.interfaces = {{"lo", address_of("127.0.0.1")}, {"eth0", address_of("192.0.2.2")}};
  machine.hosts = parse_hosts("127.0.0.1 localhost runsc\n192.0.2.2 lan-name\n10.0.0.5 far\n");
  const server_sockets loopback{"127.0.0.1", {38565, 38566, 38567}};
  const server_sockets every{"0.0.0.0", {38565, 38566, 38567}};
  const struct {
    const char* url;
    bool loopback_aimed;
    bool every_aimed;
  } cases[] = {
      {"http://runsc:38565/announce", true, true},
      {"http://RUNSC.:38566/announce", true, true},
      {"http://user@runsc:38567/", true, true},
      {"http://runsc:38568/announce", false, false},
      {"http://lan-name:38565/announce", false, true},
      {"http://far:38565/announce", false, false},
      {"http://runsc.example:38565/", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(aimed_at_server(c.url, loopback, machine), c.loopback_aimed) << c.url;
    EXPECT_EQ(aimed_at_server(c.url, every, machine), c.every_aimed) << c.url;
  }
}

// A listening socket at one address and port, as another program on this
// machine holds it; what it is sent is read without a thread.
class listener_at {
 public:
  listener_at(const std::string& address, int port) {
    socklen_t size = 0;
    sockaddr_storage a = loopback::socket_address_of(address, port, size);
    m_fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_fd >= 0 &&
        (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), size) != 0 || ::listen(m_fd, 64) != 0)) {
      ::close(m_fd);
      m_fd = -1;
    }
  }
  ~listener_at() {
    for (const int fd : m_clients) ::close(fd);
    if (m_fd >= 0) ::close(m_fd);
  }
  listener_at(const listener_at&) = delete;
  listener_at& operator=(const listener_at&) = delete;

  bool listening() const { return m_fd >= 0; }
  // Takes the connections waiting and reads what they sent so far.
  void read_waiting() {
    if (m_fd < 0) return;
    for (int fd; (fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;)
      m_clients.push_back(fd);
    char buffer[4096];
    for (const int fd : m_clients) {
      for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        m_received.append(buffer, static_cast<std::size_t>(n));
    }
  }
  const std::string& received() const { return m_received; }

 private:
  int m_fd = -1;
  std::vector<int> m_clients;
  std::string m_received;
};

bool has(const std::set<std::string>& urls, const std::string& url) { return urls.count(url) > 0; }

bool has_tracker(const std::vector<std::string>& urls, const std::string& url) {
  return std::find(urls.begin(), urls.end(), url) != urls.end();
}

// Other programs' trackers and web seeds on the server's port, at other loopback
// addresses, are fetched and kept; the server's own are never fetched, and its
// web seeds stay in the torrent. What the torrent keeps, its resume data keeps.
TEST(ServerUrlGuard, OtherProgramsOnTheServersPortAreFetchedAndTheServerNever) {
  loopback::temp_folder dir("pelmo-server-urls");
  std::atomic<int> bytes_to_server{0};
  std::optional<loopback_listener> server;
  std::unique_ptr<listener_at> at2, at3, at_v6;
  // Only a socket another program holds on the server's port can stop the
  // stand-ins: then all start again on a new port.
  for (int attempt = 0; attempt < 5; ++attempt) {
    server.emplace([&](int fd) {
      char buffer[1024];
      for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        bytes_to_server += static_cast<int>(n);
    });
    const int port = server->port();
    at2 = std::make_unique<listener_at>("127.0.0.2", port);
    at3 = std::make_unique<listener_at>("127.0.0.3", port);
    at_v6 = std::make_unique<listener_at>("::1", port);
    if (at2->listening() && at3->listening()) break;
    server.reset();
  }
  ASSERT_TRUE(server && at2->listening() && at3->listening()) << "no port free at 127.0.0.2/3";
  const std::string port = std::to_string(server->port());

  auto guard = std::make_shared<server_url_guard>();
  lt::settings_pack settings = loopback::test_settings();
  settings.set_str(lt::settings_pack::listen_interfaces,
                   at_v6->listening() ? "127.0.0.1:0,[::1]:0" : "127.0.0.1:0");
  settings.set_bool(lt::settings_pack::announce_to_all_tiers, true);
  settings.set_bool(lt::settings_pack::announce_to_all_trackers, true);
  lt::session_params params(settings);
  params.extensions.push_back(guard);
  lt::session ses(std::move(params));
  guard->set_server({"127.0.0.1", {server->port()}});

  loopback::write_random_file(dir.path() / "seed" / "data.bin", 64 * 1024);
  const auto t =
      loopback::make_torrent(dir.path() / "seed" / "data.bin", dir.path() / "data.torrent");
  lt::add_torrent_params atp = loopback::add_params(t, dir.path() / "down");
  const std::string ours = "http://admin:x@127.0.0.1:" + port;
  const std::string by_name = "http://admin:y@localhost:" + port;
  const std::string at_2 = "http://127.0.0.2:" + port + "/announce";
  const std::string at_v6_url = "http://[::1]:" + port + "/announce";
  const std::string seed_3 = "http://127.0.0.3:" + port + "/data.bin";
  atp.trackers = {at_2, ours + "/announce", by_name + "/announce"};
  if (at_v6->listening()) atp.trackers.push_back(at_v6_url);
  atp.tracker_tiers.clear();
  for (std::size_t i = 0; i < atp.trackers.size(); ++i)
    atp.tracker_tiers.push_back(static_cast<int>(i));
  atp.url_seeds = {seed_3, ours + "/data.bin", by_name + "/data.bin"};
  const lt::torrent_handle h = ses.add_torrent(atp);

  const bool fetched = loopback::wait_until(ses, 60s, [&] {
    at2->read_waiting();
    at3->read_waiting();
    at_v6->read_waiting();
    return at2->received().find("GET /announce?") != std::string::npos &&
           at3->received().find("GET /data.bin") != std::string::npos &&
           (!at_v6->listening() || at_v6->received().find("GET /announce?") != std::string::npos);
  });
  EXPECT_TRUE(fetched) << "127.0.0.2: " << at2->received() << "\n127.0.0.3: " << at3->received()
                       << "\n::1: " << at_v6->received();
  if (!at_v6->listening()) std::printf("no IPv6 loopback here: [::1] not tried\n");

  // The server's web seeds stay where the user sees them; its trackers go.
  const std::set<std::string> seeds = h.url_seeds();
  EXPECT_TRUE(has(seeds, seed_3));
  EXPECT_TRUE(has(seeds, ours + "/data.bin"));
  EXPECT_TRUE(has(seeds, by_name + "/data.bin"));
  std::vector<std::string> trackers;
  for (const lt::announce_entry& e : h.trackers()) trackers.push_back(e.url);
  EXPECT_TRUE(has_tracker(trackers, at_2));
  if (at_v6->listening()) {
    EXPECT_TRUE(has_tracker(trackers, at_v6_url));
  }
  EXPECT_FALSE(has_tracker(trackers, ours + "/announce"));

  h.save_resume_data(lt::torrent_handle::save_info_dict);
  std::optional<lt::add_torrent_params> saved;
  ASSERT_TRUE(loopback::wait_until(
      ses, 30s, [&] { return saved.has_value(); },
      [&](const std::vector<lt::alert*>& alerts) {
        for (const lt::alert* a : alerts)
          if (const auto* r = lt::alert_cast<lt::save_resume_data_alert>(a)) saved = r->params;
      }));
  EXPECT_TRUE(has_tracker(saved->trackers, at_2));
  if (at_v6->listening()) {
    EXPECT_TRUE(has_tracker(saved->trackers, at_v6_url));
  }
  EXPECT_TRUE(std::find(saved->url_seeds.begin(), saved->url_seeds.end(), seed_3) !=
              saved->url_seeds.end());
  EXPECT_TRUE(std::find(saved->url_seeds.begin(), saved->url_seeds.end(), ours + "/data.bin") !=
              saved->url_seeds.end());

  server->stop();
  EXPECT_EQ(bytes_to_server.load(), 0) << "the engine sent the server a request";

  // The list the user sees and stores is the one given; once the server listens
  // elsewhere, the engine announces to every tracker again.
  const auto urls = [](const std::vector<lt::announce_entry>& list) {
    std::vector<std::string> out;
    for (const lt::announce_entry& e : list) out.push_back(e.url);
    return out;
  };
  EXPECT_EQ(urls(guard->held()->user_list(h)), atp.trackers);
  guard->set_server({"127.0.0.1", {server->port() == 65535 ? 1 : server->port() + 1}});
  EXPECT_TRUE(loopback::wait_until(ses, 30s, [&] { return urls(h.trackers()) == atp.trackers; }))
      << "the held-back trackers did not come back";
  EXPECT_EQ(urls(guard->held()->user_list(h)), atp.trackers);
}

// Through a proxy the engine dials the proxy whatever the URL names: the URL
// tells. The proxy is never asked for the server, and is asked for other
// programs on the server's port, and for sites elsewhere, as ever.
TEST(ServerUrlGuard, ThroughAProxyOnlyTheServerIsNeverAskedFor) {
  loopback::temp_folder dir("pelmo-server-urls-proxy");
  const auto quiet = [](int fd) {
    char buffer[1024];
    (void)::recv(fd, buffer, sizeof buffer, 0);
  };
  loopback_listener server(quiet);
  loopback_listener elsewhere(quiet);
  local_proxy proxy(local_proxy::kind::http);
  const std::string port = std::to_string(server.port());

  auto guard = std::make_shared<server_url_guard>();
  lt::settings_pack settings = loopback::test_settings();
  settings.set_bool(lt::settings_pack::announce_to_all_tiers, true);
  settings.set_bool(lt::settings_pack::announce_to_all_trackers, true);
  settings.set_int(lt::settings_pack::proxy_type, lt::settings_pack::http);
  settings.set_str(lt::settings_pack::proxy_hostname, "127.0.0.1");
  settings.set_int(lt::settings_pack::proxy_port, proxy.port());
  settings.set_bool(lt::settings_pack::proxy_peer_connections, true);
  settings.set_bool(lt::settings_pack::proxy_tracker_connections, true);
  lt::session_params params(settings);
  params.extensions.push_back(guard);
  lt::session ses(std::move(params));
  guard->set_server({"127.0.0.1", {server.port()}});

  loopback::write_random_file(dir.path() / "seed" / "data.bin", 64 * 1024);
  const auto t =
      loopback::make_torrent(dir.path() / "seed" / "data.bin", dir.path() / "data.torrent");
  lt::add_torrent_params atp = loopback::add_params(t, dir.path() / "down");
  const std::string site = "http://127.0.0.1:" + std::to_string(elsewhere.port());
  const std::vector<std::string> ours = {"http://admin:x@127.0.0.1:" + port,
                                         "http://admin:y@localhost:" + port,
                                         "http://admin:z@0.0.0.0:" + port};
  const std::string other_program = "127.0.0.2:" + port + "/announce";
  atp.trackers = {site + "/announce", "http://" + other_program};
  for (const std::string& server_url : ours) {
    atp.trackers.push_back(server_url + "/announce");
    atp.url_seeds.push_back(server_url + "/data.bin");
  }
  atp.url_seeds.push_back(site + "/data.bin");
  atp.tracker_tiers.clear();
  for (std::size_t i = 0; i < atp.trackers.size(); ++i)
    atp.tracker_tiers.push_back(static_cast<int>(i));
  const lt::torrent_handle h = ses.add_torrent(atp);

  const auto asked = [&](const std::string& text) {
    for (const local_proxy::record& r : proxy.records())
      if (r.request.find(text) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(loopback::wait_until(ses, 60s,
                                   [&] {
                                     return asked(other_program) &&
                                            asked(std::to_string(elsewhere.port()) + "/announce") &&
                                            asked(std::to_string(elsewhere.port()) + "/data.bin");
                                   }))
      << proxy.records().size() << " requests through the proxy";
  for (const local_proxy::record& r : proxy.records()) {
    for (const char* host : {"127.0.0.1:", "localhost:", "0.0.0.0:"})
      EXPECT_EQ(r.request.find(host + port + "/"), std::string::npos) << r.request;
  }
  const std::set<std::string> seeds = h.url_seeds();
  for (const std::string& server_url : ours) EXPECT_TRUE(has(seeds, server_url + "/data.bin"));
}

}  // namespace

}  // namespace pelmo::engine
