// A hostile torrent's web seeds and trackers aimed at the program's own sign-in
// page would make the engine send sign-ins with whatever user and password they
// name: from this process, or through the owner's proxy from another, where each
// would count against the owner and keep the owner's password out. The engine
// never fetches them, and the torrent keeps its web seeds; the torrent's other
// sources it fetches as ever.
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libtorrent/announce_entry.hpp>
#include <libtorrent/settings_pack.hpp>

#include "host/web_session.hpp"
#include "serving/auth.hpp"
#include "serving/http_server.hpp"
#include "tests/support/curl_client.hpp"
#include "tests/support/host_fixture.hpp"
#include "tests/support/host_parts.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/local_proxy.hpp"
#include "tests/support/loopback_listener.hpp"
#include "tests/support/loopback_swarm.hpp"

namespace pelmo::host {

namespace {

using namespace std::chrono_literals;

// The names and addresses a URL reaches the server at 127.0.0.1 with.
const std::vector<std::string> server_hosts = {"127.0.0.1", "localhost", "0.0.0.0", "127.1",
                                               "[::ffff:127.0.0.1]"};

bool any_record_holds(const local_proxy& proxy, const std::string& text) {
  for (const local_proxy::record& r : proxy.records()) {
    if (r.request.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

TEST(OwnServerUrls, WebSeedsAndTrackersAimedAtTheServerAreNeverFetchedThroughAProxy) {
  host_fixture f;
  f.keep_own_sign_ins_out();
  web_session& host = f.start_with_admin();
  const std::vector<int> ports = parts(host).server().ports();
  ASSERT_FALSE(ports.empty());

  // The owner's proxy, and a site elsewhere that takes a request and answers nothing.
  local_proxy proxy(local_proxy::kind::http);
  loopback_listener elsewhere([](int fd) {
    char buffer[1024];
    (void)::recv(fd, buffer, sizeof buffer, 0);
  });
  lt::settings_pack through_proxy;
  through_proxy.set_int(lt::settings_pack::proxy_type, lt::settings_pack::http);
  through_proxy.set_str(lt::settings_pack::proxy_hostname, "127.0.0.1");
  through_proxy.set_int(lt::settings_pack::proxy_port, proxy.port());
  through_proxy.set_bool(lt::settings_pack::proxy_peer_connections, true);
  through_proxy.set_bool(lt::settings_pack::proxy_tracker_connections, true);
  parts(host).session().apply_settings(through_proxy);

  loopback::write_random_file(f.root().path() / "seed" / "seeded.bin", 256 * 1024);
  const auto t = loopback::make_torrent(f.root().path() / "seed" / "seeded.bin",
                                        f.root().path() / "seeded.torrent");
  lt::add_torrent_params atp = loopback::add_params(t, f.downloads());
  const std::string other = "http://127.0.0.1:" + std::to_string(elsewhere.port());
  atp.url_seeds.push_back(other + "/seeded.bin");
  atp.trackers.push_back(other + "/announce");
  int aimed = 0;
  std::set<std::string> seeds = {other + "/seeded.bin"};
  for (const int port : ports) {
    for (const std::string& name : server_hosts) {
      const std::string server = name + ":" + std::to_string(port);
      for (int i = 0; i < 4; ++i) {
        const std::string user = "admin:x" + std::to_string(aimed++) + "@";
        seeds.insert("http://" + user + server + "/gui/token.html");
        atp.trackers.push_back("http://" + user + server + "/gui/?action=list");
      }
    }
  }
  ASSERT_GE(aimed, 20);
  atp.url_seeds.assign(seeds.begin(), seeds.end());
  const lt::torrent_handle h = parts(host).session().add_torrent(atp);
  const std::vector<lt::announce_entry> trackers = h.trackers();
  ASSERT_EQ(trackers.size(), 1u);
  EXPECT_EQ(trackers.front().url, other + "/announce");

  // The engine asks the proxy for the site elsewhere, and for nothing of ours.
  EXPECT_TRUE(f.pump_until(60s,
                           [&] {
                             return any_record_holds(proxy, "/seeded.bin") &&
                                    any_record_holds(proxy, "/announce");
                           }))
      << proxy.records().size() << " requests through the proxy";
  for (const local_proxy::record& r : proxy.records()) {
    for (const int port : ports)
      EXPECT_EQ(r.request.find(":" + std::to_string(port) + "/"), std::string::npos) << r.request;
  }
  EXPECT_EQ(h.url_seeds(), seeds) << "the torrent keeps its web seeds";

  const serving::sign_in_throttle& sign_ins = parts(host).sign_ins();
  EXPECT_EQ(sign_ins.local_throttle().size() + sign_ins.address_throttle().size() +
                sign_ins.name_throttle().size(),
            0u);
  EXPECT_EQ(http_request(host.webui_port(), "GET", "/gui/token.html",
                         {{"Authorization", "Basic YWRtaW46c2VjcmV0"}})
                .status,
            403)
      << "this process never signs in";
  const std::string owner =
      curl_status(false, "http://admin:secret@127.0.0.1:" + std::to_string(host.webui_port()) +
                             "/gui/token.html");
  if (owner.empty()) GTEST_SKIP() << "curl could not run; not run";
  EXPECT_EQ(owner, "200");
}

}  // namespace pelmo::host
