// A hostile torrent's web seeds and trackers aimed at the program's own sign-in
// page would make the engine send sign-ins with whatever user and password they
// name: from this process, or through the owner's proxy from another, where each
// would count against the owner and keep the owner's password out. The engine
// never fetches them, and the torrent keeps them as the user gave them: what the
// web UI shows and what is stored; the torrent's other sources it fetches as ever.
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libtorrent/announce_entry.hpp>
#include <libtorrent/settings_pack.hpp>
#include <nlohmann/json.hpp>

#include "engine/torrent_id.hpp"
#include "host/web_session.hpp"
#include "serving/auth.hpp"
#include "serving/http_server.hpp"
#include "storage/torrent_tags.hpp"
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

std::vector<std::string> urls_of(const std::vector<lt::announce_entry>& trackers) {
  std::vector<std::string> urls;
  for (const lt::announce_entry& e : trackers) urls.push_back(e.url);
  return urls;
}

// The web API's answer to `action` for the torrent `hash`, as the web user admin.
nlohmann::json torrent_action(web_session& host, const std::string& action,
                              const std::string& hash) {
  const http_response r = http_request(
      host.webui_port(), "GET",
      "/gui/?token=" + parts(host).users().api_token() + "&action=" + action + "&hash=" + hash,
      admin_authorization);
  EXPECT_EQ(r.status, 200) << r.raw;
  return nlohmann::json::parse(r.body, nullptr, false);
}

// The tiers of a "trackers" text, each tier's URLs without their order.
std::vector<std::set<std::string>> tiers_of(const std::string& text) {
  const std::string separator = "\\r\\n";
  std::vector<std::set<std::string>> tiers(1);
  for (std::size_t at = 0, end; (end = text.find(separator, at)) != std::string::npos;
       at = end + separator.size()) {
    if (end == at)
      tiers.emplace_back();
    else
      tiers.back().insert(text.substr(at, end - at));
  }
  return tiers;
}

}  // namespace

// A tracker aimed at the server is held back from the engine, not taken out of the
// torrent: the web UI shows the trackers as the user gave them, in their tiers, the
// stored torrent keeps them, and so does the next start, whose server listens
// once the torrent is back (on another port if the first one was taken meanwhile).
TEST(OwnServerUrls, TrackersAimedAtTheServerStayInTheListShownAndStored) {
  host_fixture f;
  web_session& host = f.start_with_admin();
  const std::string server = "http://admin:x@127.0.0.1:" + std::to_string(host.webui_port());
  loopback::write_random_file(f.root().path() / "seed" / "kept.bin", 64 * 1024);
  const auto t = loopback::make_torrent(f.root().path() / "seed" / "kept.bin",
                                        f.root().path() / "kept.torrent");
  const std::string hash = engine::info_hash_hex(t.id);
  lt::add_torrent_params atp = loopback::add_params(t, f.downloads());
  atp.userdata = storage::client_data_for_tag(storage::torrent_tags::webui);
  atp.trackers = {"http://127.0.0.2:1/announce", server + "/gui/?action=list",
                  "http://127.0.0.3:1/announce", server + "/announce"};
  atp.tracker_tiers = {0, 0, 1, 2};
  const std::string shown = "http://127.0.0.2:1/announce\\r\\n" + server +
                            "/gui/?action=list\\r\\n\\r\\n" +
                            "http://127.0.0.3:1/announce\\r\\n\\r\\n" + server + "/announce\\r\\n";
  const int first_port = host.webui_port();
  parts(host).session().add_torrent(atp);

  // Until the server listens again after a restart, the engine announces to every
  // tracker, and one it fails to reach goes behind the others of its tier.
  const auto expect_kept = [&](web_session& h, bool in_given_order) {
    // A start on another port announces to every tracker.
    const bool held = h.webui_port() == first_port;
    std::vector<std::string> announced =
        held ? std::vector<std::string>{atp.trackers[0], atp.trackers[2]} : atp.trackers;
    if (!in_given_order) std::sort(announced.begin(), announced.end());
    ASSERT_TRUE(f.pump_until(20s, [&] {
      const lt::torrent_handle th = parts(h).session().find_torrent(t.id);
      if (!th.is_valid()) return false;
      std::vector<std::string> urls = urls_of(th.trackers());
      if (!in_given_order) std::sort(urls.begin(), urls.end());
      return urls == announced;
    })) << "the server's trackers are not held back";
    nlohmann::json props;
    ASSERT_TRUE(f.pump_until(20s, [&] {
      props = torrent_action(h, "getprops", hash);
      return props.contains("props") && props["props"].size() == 1u;
    })) << props;
    const std::string trackers = props["props"][0].value("trackers", "");
    if (in_given_order)
      EXPECT_EQ(trackers, shown);
    else
      EXPECT_EQ(tiers_of(trackers), tiers_of(shown)) << trackers;
    const std::string link = torrent_action(h, "magnet-link", hash).value("link", "");
    std::size_t listed = 0;
    for (std::size_t at = link.find("&tr="); at != std::string::npos;
         at = link.find("&tr=", at + 1))
      ++listed;
    EXPECT_EQ(listed, atp.trackers.size()) << link;
  };
  expect_kept(host, true);
  f.reset();
  // The stored torrent is back before the server listens again.
  web_session& again = f.build();
  again.set_http_base_port(first_port);
  ASSERT_TRUE(again.start());
  expect_kept(again, false);
}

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
