/*
 * Checks the notifier that tells a local play server about downloaded media files, using the port
 * found in the "psap" registry value. The first tests cover parsing that text and reading it
 * through a sandboxed APPDATA, and how the notifier caches the port. The fixture runs a loopback
 * seeder and leecher. pump_until passes the leecher's alerts to the dispatcher the notifier was
 * built on, and a local HTTP server records each JSON-RPC call, which calls_of turns back into
 * method and params. The cases check announcements on finish, withdrawals on removal, where the
 * paths come from, silence without psap or without a finish, and recovery after a dropped
 * connection.
 */
#include "media/playserver_notifier.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <libtorrent/alert_types.hpp>
#include <nlohmann/json.hpp>

#include "engine/torrent_id.hpp"
#include "platform/registry_key.hpp"
#include "tests/support/local_http_server.hpp"
#include "tests/support/loopback_swarm.hpp"
#include "tests/support/network_thread.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_log_sink.hpp"

namespace pelmo::media {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(play_server_port, parses_the_registry_text) {
  struct port_case {
    const char* text;
    std::uint16_t port;
  };
  const port_case cases[] = {
      {"http://127.0.0.1:47100/", 47100},
      {"127.0.0.1:47100", 47100},
      {"http://127.0.0.1:47100/api:x", 0},  // the last ":" counts
      {"http://127.0.0.1:47100/api/v2", 47100},
      {"127.0.0.1", 0},
      {"", 0},
      {"host:", 0},
      {"host:12ab/", 12},
      {"host:65537", 1},  // low 16 bits
      {"host:99999999999999999999", static_cast<std::uint16_t>(0x63ffff)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pelmo::media::parse_play_server_port(c.text), c.port) << c.text;
}

// A data folder of its own, with the registry value "psap" written as a user would.
class registry_sandbox {
 public:
  // Members are built in declaration order, so m_dir already exists when its path is used to set
  // APPDATA to a folder inside it.
  registry_sandbox() : m_appdata("APPDATA", m_dir.file("appdata").c_str()) {}

  // Opens the current user's key named here for writing and stores the text under "psap".
  // ASSERT_EQ in a void function returns at the first failure, so a key that did not open is never
  // written to.
  void set_psap(const std::string& text) {
    pelmo::platform::registry_key key(pelmo::platform::registry::root::current_user,
                                      "Software\\Vantrell");
    ASSERT_EQ(key.open(pelmo::platform::registry_writing), pelmo::platform::registry_result::done);
    ASSERT_EQ(key.set_value("psap", text), pelmo::platform::registry_result::done);
  }
  // Deleting the value makes the next registry read come back empty.
  // read_from_the_registry_and_cached relies on this to see the cached port fall back to 0.
  void remove_psap() {
    pelmo::platform::registry_key key(pelmo::platform::registry::root::current_user,
                                      "Software\\Vantrell");
    ASSERT_EQ(key.open(pelmo::platform::registry_deleting), pelmo::platform::registry_result::done);
    ASSERT_EQ(key.delete_value("psap"), pelmo::platform::registry_result::done);
  }

 private:
  loopback::temp_folder m_dir;
  scoped_env m_appdata;
};

// Builds a new logger on each call, so every reader and notifier in these tests gets its own
// instead of sharing one.
std::shared_ptr<spdlog::logger> make_logger() {
  return std::make_shared<spdlog::logger>("play-notify", std::make_shared<test_log_sink>());
}

// With no value the read gives nullopt, and after set_psap it returns the text exactly as written.
// The notifier starts with cached port 0. read_play_server_port parses and caches 47100. Once the
// value is removed, a new read returns 0 and clears the cache as well.
TEST(play_server_port, read_from_the_registry_and_cached) {
  registry_sandbox registry;
  EXPECT_EQ(pelmo::media::read_psap_from_registry(make_logger()), std::nullopt);

  registry.set_psap("http://127.0.0.1:47100/");
  EXPECT_EQ(pelmo::media::read_psap_from_registry(make_logger()), "http://127.0.0.1:47100/");

  // The session and dispatcher are here only because the notifier's constructor takes them; no
  // torrent is added in this test.
  auto ses = loopback::make_session();
  pelmo::engine::alert_dispatcher dispatcher(*ses);
  network_thread net;
  notifier n(net.context(), dispatcher, make_logger());
  EXPECT_EQ(n.cached_port(), 0);
  EXPECT_EQ(n.read_play_server_port(), 47100);
  EXPECT_EQ(n.cached_port(), 47100);
  registry.remove_psap();
  EXPECT_EQ(n.read_play_server_port(), 0);
  EXPECT_EQ(n.cached_port(), 0);
}

// A play server that answers every call, and what it was told.
struct play_call {
  std::string method;
  nlohmann::json params;
};

// Every request must target "/api/v2", so the notifier must add that path to the psap URL itself.
// "method" is read with at(), which throws if it is missing. "params" falls back to a null json.
// Calls come back in the order server.requests() holds them.
std::vector<play_call> calls_of(const local_http_server& server) {
  std::vector<play_call> out;
  for (const auto& r : server.requests()) {
    EXPECT_EQ(r.target, "/api/v2");
    const auto body = nlohmann::json::parse(r.body);
    out.push_back({body.at("method").get<std::string>(), body.value("params", nlohmann::json())});
  }
  return out;
}

// Answers every request with 200 and an empty JSON-RPC result, so the notifier sees each of its
// calls succeed.
std::unique_ptr<local_http_server> make_play_server() {
  return std::make_unique<local_http_server>([](const recorded_request&) {
    return scripted_answer::reply(200, R"({"id":0,"jsonrpc":"2.0","result":{}})");
  });
}

// A seeder with a three-file torrent and a leecher whose alerts go through a
// dispatcher to the notifier under test.
class PlayServerNotifier : public ::testing::Test {
 public:
  PlayServerNotifier() {
    // Files of at least two pieces, so that a file left out is never complete by
    // the boundary pieces it shares alone.
    loopback::write_random_file(dir.path() / "seed" / "show" / "a.mkv", 40000);
    loopback::write_random_file(dir.path() / "seed" / "show" / "b.mkv", 100000);
    loopback::write_random_file(dir.path() / "seed" / "show" / "c.mkv", 50000);
    // The last argument is the piece size, 16384 bytes. If the files lie in the order a, b, c, the
    // 190000 bytes make 12 pieces: a.mkv covers pieces 0–2, b.mkv covers 2–8 and c.mkv covers
    // 8–11. Skipping b.mkv then leaves its pieces 3–7 unfetched, even though pieces 2 and 8 arrive
    // for its neighbours.
    torrent =
        loopback::make_torrent(dir.path() / "seed" / "show", dir.path() / "show.torrent", 16384);
    // The seeder holds the whole content under "seed", so the leecher's only source is this
    // seeder.
    seeder->async_add_torrent(loopback::add_params(torrent, dir.path() / "seed"));
  }
  // Adds the torrent to the leecher (file 1 at priority 0 when `skip_middle`),
  // downloads it, and returns once its finish was delivered.
  lt::torrent_handle download(bool skip_middle) {
    auto p = loopback::add_params(torrent, leech_path());
    // Index 1 is the middle file. dont_download leaves it incomplete, while the torrent still
    // finishes once the wanted files are done.
    if (skip_middle)
      p.file_priorities = {lt::default_priority, lt::dont_download, lt::default_priority};
    lt::torrent_handle h = leecher->add_torrent(p);
    loopback::connect(h, *seeder);
    // finished is cleared before waiting, so a finish seen in an earlier pump cannot end this
    // wait.
    finished = false;
    EXPECT_TRUE(pump_until([&] { return finished; }));
    return h;
  }

  // Pumps both sessions until done() holds or 60 s pass. Only the leecher's alerts go to the
  // dispatcher. Each of them is then counted by type in seen and may set finished or removed,
  // which the wait conditions read. Delivery comes before the counting, so by the time a flag is
  // set the notifier has already been handed that alert.
  bool pump_until(const std::function<bool()>& done) {
    return loopback::wait_until({{seeder.get(), {}},
                                 {leecher.get(),
                                  [&](const std::vector<lt::alert*>& alerts) {
                                    dispatcher.deliver(alerts);
                                    for (const auto* a : alerts) {
                                      ++seen[a->type()];
                                      if (a->type() == lt::torrent_finished_alert::alert_type)
                                        finished = true;
                                      if (a->type() == lt::torrent_removed_alert::alert_type)
                                        removed = true;
                                    }
                                  }}},
                                60s, done);
  }

  // removed is cleared first, so the wait ends on this removal's alert and not on an earlier one.
  void remove(const lt::torrent_handle& h) {
    removed = false;
    leecher->remove_torrent(h);
    ASSERT_TRUE(pump_until([&] { return removed; }));
  }

  std::string leech_path() const { return (dir.path() / "leech").string(); }
  // Joins leech_path, a "/" and the file's path inside the torrent. The expected JSON uses these
  // exact strings, so the separator has to match the paths the notifier sends.
  std::string file_path(int index) const {
    return leech_path() + "/" + torrent.info->files().file_path(lt::file_index_t(index));
  }

  // Members are destroyed in reverse order. The notifier goes first, before the network thread,
  // the dispatcher and the sessions it was built on. The registry sandbox goes last, so APPDATA
  // stays redirected for the notifier's whole life.
  registry_sandbox registry;
  loopback::temp_folder dir;
  loopback::test_torrent torrent;
  std::unique_ptr<lt::session> seeder = loopback::make_session();
  std::unique_ptr<lt::session> leecher = loopback::make_session();
  pelmo::engine::alert_dispatcher dispatcher{*leecher};
  network_thread net;
  std::unique_ptr<notifier> n =
      std::make_unique<notifier>(net.context(), dispatcher, make_logger());
  bool finished = false;
  bool removed = false;
  // Counts alerts by type id. A missing key reads as 0, so seen[...] > 0 can be tested before any
  // such alert has arrived.
  std::map<int, int> seen;
};

// A finished torrent whose middle file was skipped: both complete files are
// announced, and all three withdrawn on removal.
TEST_F(PlayServerNotifier, announces_complete_files_and_withdraws_all) {
  auto server = make_play_server();
  registry.set_psap("http://127.0.0.1:" + std::to_string(server->port()) + "/");

  const auto h = download(true);
  // Only files 0 and 2 are complete, so exactly two announcements are expected. They may arrive in
  // either order.
  ASSERT_TRUE(server->wait_for_requests(2, 10s));
  auto calls = calls_of(*server);
  ASSERT_EQ(calls.size(), 2u);
  // nlohmann::json keeps object keys sorted, so dump() starts with the "contentItem" path. The
  // a.mkv path sorts before the c.mkv path, which puts file 0 at k == 0 and file 2 at k == 1.
  std::sort(calls.begin(), calls.end(), [](const play_call& a, const play_call& b) {
    return a.params.dump() < b.params.dump();
  });
  // Each announcement carries the hex info hash and the file index in external_metadata, next to
  // the full path.
  const std::string ih = pelmo::engine::info_hash_hex(torrent.id);
  for (std::size_t k = 0; k < 2; ++k) {
    const int index = k == 0 ? 0 : 2;
    EXPECT_EQ(calls[k].method, "addNewWatchContentItem");
    EXPECT_EQ(calls[k].params,
              (nlohmann::json{{"contentItem", file_path(index)},
                              {"external_metadata", {{"file_index", index}, {"ih", ih}}}}));
  }
  EXPECT_EQ(n->cached_port(), server->port());

  // Calls 0 and 1 are the announcements, so calls 2–4 are the withdrawals. These cover all three
  // files, including the skipped one. They are compared as sorted lists because their order is not
  // fixed.
  remove(h);
  ASSERT_TRUE(server->wait_for_requests(5, 10s));
  calls = calls_of(*server);
  ASSERT_EQ(calls.size(), 5u);
  std::vector<std::string> withdrawn;
  for (std::size_t k = 2; k < 5; ++k) {
    EXPECT_EQ(calls[k].method, "deleteWatchContentItemByPath");
    withdrawn.push_back(calls[k].params.at("path").get<std::string>());
  }
  std::vector<std::string> expected{file_path(0), file_path(1), file_path(2)};
  std::sort(withdrawn.begin(), withdrawn.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(withdrawn, expected);
}

// A second finish announces again from where the files are now; the removal
// names the place of the first finish.
TEST_F(PlayServerNotifier, finishing_twice_keeps_the_first_save_path) {
  auto server = make_play_server();
  registry.set_psap("http://127.0.0.1:" + std::to_string(server->port()) + "/");
  const auto h = download(false);
  ASSERT_TRUE(server->wait_for_requests(3, 10s));
  const std::vector<std::string> first_paths{file_path(0), file_path(1), file_path(2)};

  // Moving the storage and then forcing a recheck makes the torrent finish a second time, now from
  // the "moved" folder.
  const std::string moved = (dir.path() / "moved").string();
  h.move_storage(moved);
  // The recheck waits for the storage_moved alert, so it checks the files at their new place.
  ASSERT_TRUE(
      pump_until([&] { return seen[static_cast<int>(lt::storage_moved_alert::alert_type)] > 0; }));
  finished = false;
  h.force_recheck();
  ASSERT_TRUE(pump_until([&] { return finished; }));
  // Six announcements in all: each old path and each new path must appear exactly once.
  ASSERT_TRUE(server->wait_for_requests(6, 10s));
  std::vector<std::string> announced;
  for (const auto& c : calls_of(*server))
    announced.push_back(c.params.at("contentItem").get<std::string>());
  for (int i = 0; i < 3; ++i) {
    const std::string now = moved + "/" + torrent.info->files().file_path(lt::file_index_t(i));
    EXPECT_EQ(std::count(announced.begin(), announced.end(), first_paths[i]), 1) << i;
    EXPECT_EQ(std::count(announced.begin(), announced.end(), now), 1) << i;
  }

  // The three withdrawals, at calls 6 to 8, must name the paths of the first finish and not the
  // moved ones.
  remove(h);
  ASSERT_TRUE(server->wait_for_requests(9, 10s));
  const auto calls = calls_of(*server);
  std::vector<std::string> withdrawn;
  for (std::size_t k = 6; k < calls.size(); ++k) {
    EXPECT_EQ(calls[k].method, "deleteWatchContentItemByPath");
    withdrawn.push_back(calls[k].params.at("path").get<std::string>());
  }
  std::sort(withdrawn.begin(), withdrawn.end());
  auto expected = first_paths;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(withdrawn, expected);
}

// A location the host already keeps stands in for the engine's answer.
TEST_F(PlayServerNotifier, announces_from_the_location_source) {
  auto server = make_play_server();
  registry.set_psap("http://127.0.0.1:" + std::to_string(server->port()) + "/");
  int asked = 0;
  // The source is asked once during the download, and its answer replaces the engine's location.
  // Every announced path must therefore start under "/kept".
  n->set_location_source([&](const lt::torrent_handle&) {
    ++asked;
    return std::optional<pelmo::media::torrent_location>({torrent.info, "/kept"});
  });
  download(false);
  ASSERT_TRUE(server->wait_for_requests(3, 10s));
  EXPECT_EQ(asked, 1);
  for (const auto& c : calls_of(*server))
    EXPECT_EQ(c.params.at("contentItem").get<std::string>().rfind("/kept/", 0), 0u) << c.params;
}

// The sandbox holds no psap value. A full download and removal must leave the port uncached, no
// request pending and no connection made to the server.
TEST_F(PlayServerNotifier, nothing_is_sent_without_psap) {
  auto server = make_play_server();
  const auto h = download(false);
  remove(h);
  EXPECT_EQ(n->cached_port(), 0);
  EXPECT_EQ(n->pending_requests(), 0u);
  EXPECT_EQ(server->connection_count(), 0);
}

// The torrent is never connected to the seeder, so it never finishes. Its removal sends nothing
// and the cached port stays 0, although psap is set, here in the accepted form without a scheme.
TEST_F(PlayServerNotifier, removing_an_unfinished_torrent_sends_nothing) {
  auto server = make_play_server();
  registry.set_psap("127.0.0.1:" + std::to_string(server->port()));
  lt::torrent_handle h = leecher->add_torrent(loopback::add_params(torrent, leech_path()));
  remove(h);
  EXPECT_EQ(server->connection_count(), 0);
  EXPECT_EQ(n->cached_port(), 0);
}

// A play server that drops its connections resets the port; the next request
// reads the registry again and reaches the server now registered.
TEST_F(PlayServerNotifier, transport_error_resets_the_port) {
  // An empty raw answer gives the notifier no reply to read. The test uses it as a server that
  // drops its connections.
  local_http_server dropping([](const recorded_request&) { return scripted_answer::raw(""); });
  registry.set_psap("http://127.0.0.1:" + std::to_string(dropping.port()) + "/");
  const auto h = download(false);
  ASSERT_TRUE(dropping.wait_for_requests(1, 10s));
  // Waiting until nothing is pending makes sure the failure has been handled before the cached
  // port is checked.
  ASSERT_TRUE(pump_until([&] { return n->pending_requests() == 0; }));
  EXPECT_EQ(n->cached_port(), 0);

  // After the reset, the removal's requests read the registry again and reach the second server.
  // It gets exactly three calls, all withdrawals, so the announcement that failed is not sent to
  // it.
  auto second = make_play_server();
  registry.set_psap("http://127.0.0.1:" + std::to_string(second->port()) + "/");
  remove(h);
  ASSERT_TRUE(second->wait_for_requests(3, 10s));
  ASSERT_TRUE(pump_until([&] { return n->pending_requests() == 0; }));
  EXPECT_EQ(n->cached_port(), second->port());
  for (const auto& c : calls_of(*second)) EXPECT_EQ(c.method, "deleteWatchContentItemByPath");
  EXPECT_EQ(second->request_count(), 3u);
}

}  // namespace

}  // namespace pelmo::media
