// What the host keeps across a stop and the next start, over its real web API: the
// auto-load folder and its switch, a torrent discarded from the add dialog, adds by
// URL still being fetched and a recheck's result; and what it answers while it
// stops.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <nlohmann/json.hpp>

#include "engine/torrent_id.hpp"
#include "storage/torrent_tags.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/host_fixture.hpp"
#include "tests/support/host_parts.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/local_http_server.hpp"
#include "tests/support/loopback_swarm.hpp"

namespace pelmo::host {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// One web API request of admin:secret (start_with_admin's user).
http_response restart_api(web_session& host, const std::string& query) {
  return http_request(host.webui_port(), "GET",
                      "/gui/?token=" + parts(host).users().api_token() + "&" + query,
                      admin_authorization);
}

// The value getsettings answers for `name`; null when it is not listed.
nlohmann::json listed_setting(web_session& host, const std::string& name) {
  const nlohmann::json answer = nlohmann::json::parse(restart_api(host, "action=getsettings").body);
  for (const auto& entry : answer.at("settings"))
    if (entry.at(0) == name) return entry.at(2);
  return nullptr;
}

// The pieces the stored row of `id` claims; -1 without a row.
int stored_piece_count(web_session& host, const lt::sha1_hash& id) {
  std::vector<char> bytes;
  std::error_code ec;
  parts(host).resume().load_resume(id, bytes, ec);
  if (ec) return -1;
  lt::error_code dec;
  const lt::add_torrent_params p = lt::read_resume_data(bytes, dec);
  return dec ? -1 : p.have_pieces.count();
}

bool in_session(web_session& host, const lt::sha1_hash& id) {
  return parts(host).session().find_torrent(id).is_valid();
}

// Listed, so that the web API's actions reach it.
bool listed(web_session& host, const lt::sha1_hash& id) {
  return parts(host).history().status_of(id).handle.is_valid();
}

}  // namespace

// The watcher is built before "settings.dat" is read; the folder and the switch
// the user chose hold after a restart, and nothing is taken from the default
// folder meanwhile.
TEST(WebSessionRestart, AutoLoadFolderAndItsSwitchSurviveARestart) {
  host_fixture f;
  web_session& host = f.start_with_admin();
  const std::string chosen = f.root().file("watched");
  fs::create_directories(chosen);
  ASSERT_EQ(restart_api(host, "action=setsetting&s=dir_autoload_flag&v=0").status, 200);
  ASSERT_EQ(restart_api(host, "action=setsetting&s=dir_autoload&v=" + chosen).status, 200);
  EXPECT_EQ(listed_setting(host, "dir_autoload"), chosen);
  EXPECT_EQ(listed_setting(host, "dir_autoload_flag"), "false");
  f.reset();

  // Dropped while the program is stopped, in the default folder (below the
  // working folder) and in the chosen one.
  const fs::path default_folder = fs::path(f.data_dir()) / "autoload";
  loopback::write_random_file(f.root().path() / "seed" / "auto.bin", 64 * 1024);
  const auto t = loopback::make_torrent(f.root().path() / "seed" / "auto.bin",
                                        default_folder / "auto.torrent", 16 * 1024);
  fs::copy_file(default_folder / "auto.torrent", fs::path(chosen) / "auto.torrent");

  web_session& again = f.build();
  ASSERT_TRUE(again.start());
  EXPECT_EQ(listed_setting(again, "dir_autoload"), chosen);
  EXPECT_EQ(listed_setting(again, "dir_autoload_flag"), "false");
  // The watcher's first look, a second after it got the settings, is skipped.
  ASSERT_TRUE(loopback::eventually([&] { return parts(again).autoload().scan_count() >= 1; }));
  parts(again).session().get_torrents();  // runs after any add the scan started
  EXPECT_FALSE(in_session(again, t.id));
  EXPECT_TRUE(fs::exists(default_folder / "auto.torrent"));
  EXPECT_TRUE(fs::exists(fs::path(chosen) / "auto.torrent"));
}

// The handlers leave the server before it stops: a request in between is told to
// come back, not that its path does not exist.
TEST(WebSessionRestart, RequestsDuringAStopAreAnsweredUnavailable) {
  // Asks the web API whenever the shutdown's last save of a torrent comes in.
  struct asks_during_stop : pelmo::engine::alert_observer {
    int port = 0;
    std::string query;
    std::vector<int> statuses;
    void handle_alert(const lt::alert*) override {
      statuses.push_back(http_request(port, "GET", query, admin_authorization).status);
    }
  } asker;
  host_fixture f;
  web_session& host = f.start_with_admin();
  loopback::write_random_file(f.root().path() / "seed" / "s.bin", 64 * 1024);
  const auto t = loopback::make_torrent(f.root().path() / "seed" / "s.bin",
                                        f.root().path() / "s.torrent", 16 * 1024);
  auto params = loopback::add_params(t, f.root().path() / "seed");
  params.userdata = pelmo::storage::client_data_for_tag(pelmo::storage::torrent_tags::webui);
  lt::error_code ec;
  ASSERT_TRUE(parts(host).resume().add_torrent(params, ec)) << ec.message();
  ASSERT_TRUE(f.pump_until(30s, [&] {
    return in_session(host, t.id) && parts(host).resume().outstanding() == 0 &&
           stored_piece_count(host, t.id) == 4;
  }));
  asker.port = host.webui_port();
  asker.query = "/gui/?list=1&token=" + parts(host).users().api_token();
  ASSERT_EQ(http_request(asker.port, "GET", asker.query, admin_authorization).status, 200);

  parts(host).dispatcher().subscribe(&asker, {lt::save_resume_data_alert::alert_type, 0});
  // Changed, so the shutdown asks for its resume data.
  parts(host).session().find_torrent(t.id).set_upload_limit(100000);
  f.reset();
  ASSERT_FALSE(asker.statuses.empty());
  for (int status : asker.statuses) EXPECT_EQ(status, 503);
}

// A torrent discarded from the add dialog is gone from "resume.dat" when the
// discard is answered: a crash right after must not bring it back.
TEST(WebSessionRestart, DiscardedTorrentIsNoLongerStoredWhenAnswered) {
  host_fixture f;
  web_session& host = f.start_with_admin();
  loopback::write_random_file(f.root().path() / "seed" / "d.bin", 64 * 1024);
  const auto t = loopback::make_torrent(f.root().path() / "seed" / "d.bin",
                                        f.root().path() / "d.torrent", 16 * 1024);
  ASSERT_EQ(upload_torrent(host, t).status, 200);  // into the add dialog
  ASSERT_TRUE(f.pump_until(30s, [&] { return listed(host, t.id); }));
  ASSERT_NE(stored_piece_count(host, t.id), -1);

  // No alert is pumped in between: the row goes with the answer, not with the
  // engine's removal.
  ASSERT_EQ(
      restart_api(host, "action=discard-torrent&hash=" + pelmo::engine::info_hash_hex(t.id)).status,
      200);
  EXPECT_EQ(stored_piece_count(host, t.id), -1);
  EXPECT_TRUE(f.pump_until(30s, [&] { return !in_session(host, t.id); }));
  f.reset();
  web_session& again = f.build();
  ASSERT_TRUE(f.pump_until(30s, [&] {
    auto state = pelmo::storage::save_resume::load_state::not_loaded;
    std::int32_t count = 0;
    parts(again).resume().load_status(state, count);
    return state == pelmo::storage::save_resume::load_state::loaded;
  }));
  EXPECT_FALSE(in_session(again, t.id));
}

// An add by URL answered before its file arrived is kept through a stop: the next
// start fetches it again, adds what comes and lists what fails.
TEST(WebSessionRestart, AddsByUrlStillBeingFetchedAreFetchedAgainAtTheNextStart) {
  loopback::temp_folder content("pelmo-url-add");
  loopback::write_random_file(content.path() / "u.bin", 64 * 1024);
  const auto t = loopback::make_torrent(content.path() / "u.bin", content.path() / "u.torrent");
  const std::string body(t.bytes.begin(), t.bytes.end());
  std::atomic<bool> answering{false};
  local_http_server server([&](const recorded_request& r) {
    if (!answering) {
      scripted_answer held;
      held.hold_open = true;
      return held;
    }
    return r.target == "/u.torrent" ? scripted_answer::reply(200, body)
                                    : scripted_answer::reply(404, "");
  });

  host_fixture f;
  web_session& host = f.start_with_admin();
  ASSERT_EQ(restart_api(host, "action=setsetting&s=gui.show_add_torrent_dialog&v=0").status, 200);
  for (const char* path : {"/u.torrent", "/gone.torrent"})
    ASSERT_EQ(restart_api(host, "action=add-url&s=" + server.url(path)).status, 200);
  ASSERT_TRUE(server.wait_for_requests(2, 30s));
  f.reset();  // both fetches still waiting for an answer

  answering = true;
  web_session& again = f.build();
  ASSERT_TRUE(again.start());
  // Listed once its alert is pumped: a list asked before that waits for it.
  EXPECT_TRUE(f.pump_until(30s, [&] { return listed(again, t.id); }));
  const std::string failed = R"({"code":1,"url":")" + server.url("/gone.torrent") + "\"}";
  EXPECT_TRUE(loopback::eventually([&] {
    return restart_api(again, "list=1").body.find(failed) != std::string::npos;
  })) << restart_api(again, "list=1").body;
  // Settled both ways: nothing is left for a third start.
  EXPECT_TRUE(loopback::eventually([&] { return parts(again).resume().pending_urls().empty(); }));
  EXPECT_EQ(server.request_count(), 4u);
}

// A recheck of a restored torrent is stored when its check ends, not with the next
// periodic save; also for one whose row the engine rejected at start (its file was
// away then) and which waits stopped until the user rechecks and starts it.
TEST(WebSessionRestart, RecheckOfARestoredTorrentIsStoredWhenTheCheckEnds) {
  host_fixture f;
  const fs::path data = f.root().path() / "seed" / "r.bin";
  loopback::write_random_file(data, 512 * 1024);
  const auto t = loopback::make_torrent(data, f.root().path() / "r.torrent", 16 * 1024);
  constexpr int pieces = 32;
  web_session& host = f.start_with_admin();
  auto params = loopback::add_params(t, f.root().path() / "seed");
  params.userdata = pelmo::storage::client_data_for_tag(pelmo::storage::torrent_tags::webui);
  lt::error_code ec;
  ASSERT_TRUE(parts(host).resume().add_torrent(params, ec)) << ec.message();
  ASSERT_TRUE(f.pump_until(30s, [&] { return stored_piece_count(host, t.id) == pieces; }));
  f.reset();
  fs::rename(data, f.root().path() / "away.bin");

  web_session& again = f.build();
  ASSERT_TRUE(again.start());
  const auto stopped_missing = [&] {
    const auto h = parts(again).session().find_torrent(t.id);
    return h.is_valid() && listed(again, t.id) && (h.flags() & lt::torrent_flags::paused) &&
           parts(again).resume().missing_files_error(t.id);
  };
  ASSERT_TRUE(f.pump_until(30s, stopped_missing));
  // The periodic save of changed torrents never comes in this test.
  parts(again).resume().set_modified_interval(std::chrono::hours(24 * 365));
  fs::rename(f.root().path() / "away.bin", data);
  const std::string hash = "&hash=" + pelmo::engine::info_hash_hex(t.id);
  ASSERT_EQ(restart_api(again, "action=recheck" + hash).status, 200);
  EXPECT_EQ(stored_piece_count(again, t.id), 0);
  ASSERT_EQ(restart_api(again, "action=start" + hash).status, 200);
  EXPECT_TRUE(f.pump_until(30s, [&] { return stored_piece_count(again, t.id) == pieces; }))
      << stored_piece_count(again, t.id) << " pieces stored";
}

}  // namespace pelmo::host
