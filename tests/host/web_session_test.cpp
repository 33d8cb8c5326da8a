#include "host/web_session.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/torrent_status.hpp>

#include "engine/torrent_id.hpp"
#include "serving/auth.hpp"
#include "session/data_paths.hpp"
#include "session/default_browser.hpp"
#include "session/hex.hpp"
#include "storage/torrent_tags.hpp"
#include "tests/support/curl_client.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/host_fixture.hpp"
#include "tests/support/host_parts.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/loopback_swarm.hpp"
#include "tests/support/port_runs.hpp"
#include "tests/support/test_log_sink.hpp"

namespace pelmo::host {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

lt::torrent_status status_of(web_session& host, const lt::sha1_hash& id) {
  auto h = parts(host).session().find_torrent(id);
  return h.is_valid() ? h.status() : lt::torrent_status();
}

}  // namespace

TEST(WebSession, FirstRunStartsEmptyAndQuiet) {
  host_fixture f;
  web_session& host = f.build();
  EXPECT_EQ(host.settings().get_str("save_path", ""), f.downloads());
  EXPECT_TRUE(parts(host).session().get_torrents().empty());
  EXPECT_TRUE(host.start());
  EXPECT_EQ(host.store().get("/store/uuid", "").size(), 32u);
  f.reset();
  // Missing ".ses_state" and "users.conf" are not errors worth a line.
  EXPECT_EQ(read_text(pelmo::session::log_file_path()).find("[error]"), std::string::npos);
  EXPECT_TRUE(fs::exists(pelmo::session::session_state_path()));
}

// A DHT state that can't be written leaves a line: the next start begins
// without it.
TEST(WebSession, ADroppedDhtStateSaveIsLogged) {
  host_fixture f;
  f.build();
  fs::create_directory(pelmo::session::session_state_path());  // no file can be written there
  f.reset();
  EXPECT_NE(read_text(pelmo::session::log_file_path())
                .find("[warning] Can't save the DHT state: the file can't be opened"),
            std::string::npos);
}

// The engine listens nowhere and keeps its network features off until
// "settings.dat" is in, then is as the file says, else as its start settings say
// (the engine's default listen interfaces in the program) with the DHT on.
TEST(WebSession, EngineListensOnlyWhereTheSavedSettingsSayFromItsStart) {
  // The test host starts with "127.0.0.1:0" and UPnP, NAT-PMP and LSD off. Every
  // socket of the engine is on loopback: nothing it sends leaves the machine.
  struct features {
    bool dht, lsd, upnp, natpmp;
  };
  const features unsaved{true, false, false, false};
  const struct {
    const char* name;
    std::optional<lt::entry> saved;  // none: no "settings.dat"
    std::string listens_at;
    features network;
  } cases[] = {
      {"saved interface",
       lt::entry::dictionary_type{
           {"settings", lt::entry::dictionary_type{{"listen_interfaces", "127.0.0.2:0"}}}},
       "127.0.0.2", unsaved},
      {"nothing saved",
       lt::entry::dictionary_type{{"settings", lt::entry::dictionary_type{{"enable_lsd", 0}}}},
       "127.0.0.1", unsaved},
      {"saved features",
       lt::entry::dictionary_type{
           {"settings",
            lt::entry::dictionary_type{{"enable_dht", 0}, {"enable_lsd", 1}, {"enable_upnp", 1}}}},
       "127.0.0.1",
       {false, true, true, false}},
      {"no file", std::nullopt, "127.0.0.1", unsaved},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_fixture f;
    fs::remove(pelmo::session::settings_file_path());
    if (c.saved) {
      std::vector<char> bytes;
      lt::bencode(std::back_inserter(bytes), *c.saved);
      std::ofstream(pelmo::session::settings_file_path(), std::ios::binary)
          .write(bytes.data(), bytes.size());
    }
    web_session& host = f.build();
    struct listen_recorder : pelmo::engine::alert_observer {
      std::vector<lt::address> addresses;
      void handle_alert(const lt::alert* a) override {
        if (const auto* l = lt::alert_cast<lt::listen_succeeded_alert>(a))
          addresses.push_back(l->address);
      }
    } seen;
    parts(host).dispatcher().subscribe(&seen, {lt::listen_succeeded_alert::alert_type});
    // Answered on the network thread after every settings change the build made:
    // each listen of the build has been posted by then.
    const lt::settings_pack now = parts(host).session().get_settings();
    host.pump_alerts();
    parts(host).dispatcher().unsubscribe(&seen);
    EXPECT_EQ(now.get_str(lt::settings_pack::listen_interfaces), c.listens_at + ":0");
    EXPECT_EQ(now.get_bool(lt::settings_pack::enable_dht), c.network.dht);
    EXPECT_EQ(now.get_bool(lt::settings_pack::enable_lsd), c.network.lsd);
    EXPECT_EQ(now.get_bool(lt::settings_pack::enable_upnp), c.network.upnp);
    EXPECT_EQ(now.get_bool(lt::settings_pack::enable_natpmp), c.network.natpmp);
    ASSERT_FALSE(seen.addresses.empty());
    for (const lt::address& a : seen.addresses) EXPECT_EQ(a.to_string(), c.listens_at);
  }
  // The program's own start settings leave the engine's default for a data folder
  // whose settings do not name the listen interfaces.
  EXPECT_FALSE(make_session_settings(1).has_val(lt::settings_pack::listen_interfaces));
  EXPECT_EQ(make_session_settings(1).get_str(lt::settings_pack::listen_interfaces),
            lt::default_settings().get_str(lt::settings_pack::listen_interfaces));
}

// Network features the user switches on through the web API are on after a
// restart, though the engine's defaults are on too and the engine saves only what
// differs from them.
TEST(WebSession, NetworkFeaturesSwitchedOnSurviveARestart) {
  host_fixture f;
  web_session& host = f.start_with_admin();
  const http_header_list admin = {{"Authorization", "Basic YWRtaW46c2VjcmV0"}};  // admin:secret
  for (const char* name : {"upnp", "lsd"}) {
    const std::string query = "/gui/?token=" + parts(host).users().api_token() +
                              "&action=setsetting&s=" + name + "&v=true";
    ASSERT_EQ(http_request(host.webui_port(), "GET", query, admin).status, 200) << name;
  }
  const lt::settings_pack before = parts(host).session().get_settings();
  ASSERT_TRUE(before.get_bool(lt::settings_pack::enable_upnp));
  ASSERT_TRUE(before.get_bool(lt::settings_pack::enable_lsd));
  f.reset();

  const lt::settings_pack after = parts(f.build()).session().get_settings();
  EXPECT_TRUE(after.get_bool(lt::settings_pack::enable_upnp));
  EXPECT_TRUE(after.get_bool(lt::settings_pack::enable_lsd));
  // The test's own "settings.dat" had them off.
  EXPECT_FALSE(after.get_bool(lt::settings_pack::enable_natpmp));
  EXPECT_FALSE(after.get_bool(lt::settings_pack::enable_dht));
}

// The engine's fingerprint names the program's version (its tag stays 25).
TEST(WebSession, PeerFingerprintCarriesTheVersion) {
  EXPECT_EQ(make_session_settings(2).get_str(lt::settings_pack::peer_fingerprint), "-PQ160P-");
}

TEST(WebSession, SavedSavePathReplacesTheDefault) {
  host_fixture f;
  f.build().settings().set_str("save_path", f.root().file("elsewhere"));
  f.reset();
  EXPECT_EQ(f.build().settings().get_str("save_path", ""), f.root().file("elsewhere"));
}

TEST(WebSession, LifecycleCallsAfterShutdownDoNothing) {
  host_fixture f;
  web_session& host = f.build();
  EXPECT_TRUE(host.start_with_pump_thread());
  EXPECT_TRUE(host.start_with_pump_thread());  // still one pump thread
  host.shutdown();
  EXPECT_TRUE(parts(host).stopped());
  EXPECT_FALSE(parts(host).stopping());
  host.shutdown();  // the destructor's call too
  EXPECT_FALSE(host.start());
  EXPECT_FALSE(host.start_with_pump_thread());
  host.pump_alerts();
}

TEST(WebSession, TheLifeMovesOnlyForward) {
  using s = host_state;
  using e = host_event;
  struct row {
    host_state from;
    host_event event;
    std::optional<host_state> to;
  };
  const row rows[] = {
      {s::built, e::start, s::started},
      {s::started, e::start, s::started},
      {s::pumping, e::start, s::pumping},
      {s::stopping, e::start, std::nullopt},
      {s::stopped, e::start, std::nullopt},
      {s::built, e::start_pump, std::nullopt},
      {s::started, e::start_pump, s::pumping},
      {s::pumping, e::start_pump, std::nullopt},
      {s::pumping, e::stop_pump, s::started},
      {s::started, e::stop_pump, std::nullopt},
      {s::stopping, e::stop_pump, std::nullopt},
      {s::built, e::shut_down, s::stopping},
      {s::pumping, e::shut_down, s::stopping},
      {s::stopping, e::shut_down, std::nullopt},
      {s::stopped, e::shut_down, std::nullopt},
      {s::stopping, e::shut_down_done, s::stopped},
      {s::started, e::shut_down_done, std::nullopt},
  };
  for (const row& r : rows)
    EXPECT_EQ(next_host_state(r.from, r.event), r.to)
        << static_cast<int>(r.from) << " " << static_cast<int>(r.event);
}

// The shell ends the run when the web UI cannot be served.
TEST(WebSession, StartSaysWhenTheWebServerCannotListen) {
  host_fixture f;
  f.build().settings().set_str("webui.listen_address", "192.0.2.1");  // not this machine's
  f.reset();
  EXPECT_FALSE(f.build().start());
}

// A stop while the web server waits for ports that another program's closed
// connection holds: the start returns at once, without the server, and the host
// shuts down as usual.
TEST(WebSession, AStopWhileTheWebServerWaitsForItsPortsEndsTheStart) {
  host_fixture f;
  web_session& host = f.build();
  auto sink = std::make_shared<test_log_sink>();
  parts(host).loggers().add_sink(sink);
  int opened = 0;
  host.set_webui_opener([&](bool, bool, const std::string&) { ++opened; });
  const int base = loopback::find_unheld_run(3);
  ASSERT_NE(base, 0);
  host.set_http_base_port(base);
  ASSERT_NO_FATAL_FAILURE(loopback::leave_client_time_wait(base));
  std::thread stopper([&] {
    // Until the wait began, or long after the connection's minute.
    sink->wait_for("waiting up to 65 s", 120s);
    host.cancel_start();
  });
  EXPECT_FALSE(host.start());
  stopper.join();
  // Without the stop the start would have waited until the port came free.
  EXPECT_FALSE(parts(host).server().is_running());
  EXPECT_TRUE(sink->contains("the start was called off"));
  f.reset();
  EXPECT_EQ(opened, 0);
}

TEST(WebSession, UidIsKeptAndAMalformedOneReplaced) {
  host_fixture f;
  web_session& host = f.build();
  installation_uid first = parts(host).uid();
  EXPECT_EQ(parts(host).uid(), first);
  host.store().put_string("/uid", "g" + std::string(31, '0'));
  EXPECT_NE(parts(host).uid(), first);
}

// A pump from inside a handler must not pop a new batch under the running one
// (the outer batch's alerts would be freed while they are delivered).
TEST(WebSession, NestedPumpFromAHandlerIsSafe) {
  struct reentrant_observer : pelmo::engine::alert_observer {
    web_session* host = nullptr;
    int calls = 0;
    void handle_alert(const lt::alert*) override {
      ++calls;
      host->pump_alerts();
    }
  } observer;

  host_fixture f;
  web_session& host = f.build();
  f.pump_until(2s, [] { return true; });
  observer.host = &host;
  parts(host).dispatcher().subscribe(&observer, {lt::add_torrent_alert::alert_type, 0});

  loopback::write_random_file(f.root().path() / "seed" / "a.bin", 64 * 1024);
  auto t =
      loopback::make_torrent(f.root().path() / "seed" / "a.bin", f.root().path() / "a.torrent");
  // Every add posts its alert, whatever the engine is busy with.
  parts(host).session().async_add_torrent(loopback::add_params(t, f.root().path() / "seed"));
  EXPECT_TRUE(f.pump_until(60s, [&] { return observer.calls >= 1; }));
  parts(host).dispatcher().unsubscribe(&observer);
}

// The host downloads from a loopback seeder, keeps the torrent in its resume
// database and restores it, finished, after a restart.
TEST(WebSession, DownloadedTorrentIsRestoredAfterRestart) {
  host_fixture f;
  loopback::write_random_file(f.root().path() / "seed" / "data.bin", 3 << 20);
  auto t = loopback::make_torrent(f.root().path() / "seed" / "data.bin",
                                  f.root().path() / "data.torrent", 64 * 1024);
  auto seeder = loopback::make_session();
  auto seed_handle = seeder->add_torrent(loopback::add_params(t, f.root().path() / "seed"));

  web_session& host = f.build();
  auto params = loopback::add_params(t, f.downloads());
  params.userdata = pelmo::storage::client_data_for_tag(pelmo::storage::torrent_tags::webui);
  auto h = parts(host).session().add_torrent(params);
  loopback::connect(h, *seeder);
  ASSERT_TRUE(f.pump_until(60s, [&] { return status_of(host, t.id).is_seeding; }));
  EXPECT_FALSE(host.store().get_string("last_time_torrent_added", "").empty());
  f.reset();
  seeder.reset();

  web_session& again = f.build();
  ASSERT_TRUE(f.pump_until(30s, [&] {
    auto st = status_of(again, t.id);
    return st.handle.is_valid() && st.state == lt::torrent_status::seeding;
  }));
  auto st = status_of(again, t.id);
  EXPECT_EQ(st.progress_ppm, 1000000);
  EXPECT_EQ(st.total_payload_download, 0);
  EXPECT_EQ(st.save_path, f.downloads());
}

// A recheck asked for a stopped torrent is stored at once: the next start takes
// none of the pieces it had, and checks the files once it is started.
TEST(WebSession, RecheckOfAStoppedTorrentIsStored) {
  host_fixture f;
  loopback::write_random_file(f.root().path() / "seed" / "r.bin", 512 * 1024);
  const auto t = loopback::make_torrent(f.root().path() / "seed" / "r.bin",
                                        f.root().path() / "r.torrent", 16 * 1024);
  const int pieces = 32;
  const std::string hex = pelmo::engine::info_hash_hex(t.id);
  const auto stored_pieces = [&](web_session& host) {
    std::vector<char> bytes;
    std::error_code ec;
    parts(host).resume().load_resume(t.id, bytes, ec);
    lt::error_code dec;
    const lt::add_torrent_params p =
        ec ? lt::add_torrent_params() : lt::read_resume_data(bytes, dec);
    return dec || ec ? -1 : p.have_pieces.count();
  };

  web_session& host = f.build();
  parts(host).users().set_user("admin", "secret", 0);
  ASSERT_TRUE(host.start());
  const auto api = [&](const std::string& action) {
    return http_request(
        host.webui_port(), "GET",
        "/gui/?token=" + parts(host).users().api_token() + "&action=" + action + "&hash=" + hex,
        {{"Authorization", "Basic YWRtaW46c2VjcmV0"}});
  };
  auto params = loopback::add_params(t, f.root().path() / "seed");
  params.userdata = pelmo::storage::client_data_for_tag(pelmo::storage::torrent_tags::webui);
  lt::error_code ec;
  ASSERT_TRUE(parts(host).resume().add_torrent(params, ec)) << ec.message();
  ASSERT_TRUE(f.pump_until(30s, [&] { return status_of(host, t.id).is_seeding; }));
  ASSERT_EQ(api("stop").status, 200);
  ASSERT_TRUE(f.pump_until(30s, [&] { return stored_pieces(host) == pieces; }));

  ASSERT_EQ(api("recheck").status, 200);
  EXPECT_EQ(stored_pieces(host), 0);
  // The engine's answer, asked after the recheck, holds no pieces either.
  EXPECT_TRUE(f.pump_until(30s, [&] { return parts(host).resume().outstanding() == 0; }));
  EXPECT_EQ(stored_pieces(host), 0);
  f.reset();

  web_session& again = f.build();
  ASSERT_TRUE(f.pump_until(30s, [&] {
    const lt::torrent_status st = status_of(again, t.id);
    return st.handle.is_valid() && st.state != lt::torrent_status::checking_resume_data;
  }));
  lt::torrent_status st = status_of(again, t.id);
  EXPECT_EQ(st.num_pieces, 0);
  EXPECT_TRUE(st.flags & lt::torrent_flags::paused);
  // Waiting to be started for its check.
  EXPECT_EQ(st.state, lt::torrent_status::checking_files);
  st.handle.resume();
  EXPECT_TRUE(f.pump_until(30s, [&] { return status_of(again, t.id).is_seeding; }));
  EXPECT_EQ(status_of(again, t.id).total_payload_download, 0);
}

// A torrent removed while the shutdown asks for resume data cannot hold the exit.
TEST(WebSession, ShutdownFinishesWhenATorrentGoesAwayMidFlush) {
  host_fixture f;
  web_session& host = f.build();
  std::vector<lt::torrent_handle> handles;
  for (int i = 0; i < 5; ++i) {
    auto name = "f" + std::to_string(i) + ".bin";
    loopback::write_random_file(f.root().path() / "seed" / name, 32 * 1024);
    auto t = loopback::make_torrent(f.root().path() / "seed" / name,
                                    f.root().path() / (name + ".torrent"));
    handles.push_back(
        parts(host).session().add_torrent(loopback::add_params(t, f.root().path() / "seed")));
  }
  f.pump_until(5s, [&] { return parts(host).session().get_torrents().size() == handles.size(); });
  for (auto& h : handles) parts(host).session().remove_torrent(h);
  host.shutdown();
  EXPECT_TRUE(parts(host).stopped());
  EXPECT_EQ(parts(host).resume().outstanding(), 0);
}

// The host serves the web API and the key/value store on its HTTP server, with
// the users from "users.conf".
// Torrents the user names outside the web UI: to the add dialog unless it is off,
// with the web UI opened (as the user's own launch) for the dialog; an unreadable
// file is listed with the failed adds.
TEST(WebSession, TorrentsNamedOutsideTheWebUiGoToTheAddDialog) {
  struct row {
    const char* name;
    bool link;
    bool readable;
    int dialog;                       // "gui.show_add_torrent_dialog"
    pelmo::storage::torrent_tag tag;  // none (0): nothing added
  };
  const row rows[] = {
      {"file, no dialog", false, true, 0, pelmo::storage::torrent_tags::webui},
      {"magnet link, no dialog", true, true, 0, pelmo::storage::torrent_tags::webui},
      {"unreadable file", false, false, 1, {}},
      {"file, dialog", false, true, 1, pelmo::storage::torrent_tags::webui_dialog},
      {"magnet link, dialog", true, true, 1, pelmo::storage::torrent_tags::webui_dialog},
  };
  // A launch counts as a poll, which holds back the next one for a while: a row
  // after one that launched gets a fresh host, the others share it.
  std::unique_ptr<host_fixture> fixture;
  web_session* shared = nullptr;
  int user_launches = 0;
  int index = 0;
  bool launched = false;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    if (!fixture || launched) {
      fixture.reset();
      fixture = std::make_unique<host_fixture>();
      shared = &fixture->build();
      shared->set_webui_opener([&](bool automatic, bool first_run, const std::string& media) {
        if (!automatic && !first_run && media.empty()) ++user_launches;
      });
    }
    host_fixture& f = *fixture;
    web_session& host = *shared;
    const std::string name = "named" + std::to_string(index++);
    host.settings().set_int("gui.show_add_torrent_dialog", r.dialog);
    user_launches = 0;
    launched = r.dialog != 0;
    const std::size_t torrents_before = parts(host).session().get_torrents().size();
    const fs::path file = f.root().path() / (name + ".torrent");
    lt::sha1_hash id;
    if (r.readable) {
      loopback::write_random_file(f.root().path() / "content" / (name + ".bin"), 16384);
      id = loopback::make_torrent(f.root().path() / "content" / (name + ".bin"), file, 16384).id;
    } else {
      std::ofstream(file) << "not a torrent";
    }
    if (r.link)
      host.add_torrent_link("magnet:?xt=urn:btih:" + pelmo::engine::info_hash_hex(id) +
                            "&dn=" + name);
    else
      host.add_torrent_file(file.string());

    EXPECT_EQ(user_launches, r.dialog);
    if (r.tag == pelmo::storage::torrent_tag{}) {
      std::vector<pelmo::storage::torrent_history::add_error> failed;
      parts(host).history().take_add_errors(failed);
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0].url, file.string());
      EXPECT_EQ(parts(host).session().get_torrents().size(), torrents_before);
      continue;
    }
    ASSERT_TRUE(
        f.pump_until(20s, [&] { return parts(host).session().find_torrent(id).is_valid(); }));
    EXPECT_EQ(pelmo::storage::tag_of(parts(host).session().find_torrent(id).userdata()), r.tag);
  }
}

TEST(WebSession, ServesTheWebApiAndTheStoreOverHttp) {
  host_fixture f;
  {
    web_session& host = f.build();
    parts(host).users().set_user("admin", "secret", 0);
    std::error_code ec;
    parts(host).users().save_users(pelmo::session::users_conf_path(), ec);
    ASSERT_FALSE(ec);
  }
  f.reset();
  web_session& host = f.build();
  ASSERT_TRUE(host.start());
  ASSERT_TRUE(parts(host).server().is_running());
  int port = host.webui_port();
  const http_header_list admin = {{"Authorization", "Basic YWRtaW46c2VjcmV0"}};  // admin:secret

  auto page = http_request(port, "GET", "/gui/token.html", admin);
  EXPECT_EQ(page.status, 200);
  const std::string& token = parts(host).users().api_token();
  EXPECT_NE(page.body.find(token), std::string::npos);

  auto list = http_request(port, "GET", "/gui/?list=1&token=" + token, admin);
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find("\"build\""), std::string::npos);
  EXPECT_NE(list.body.find("\"torrents\""), std::string::npos);

  EXPECT_EQ(http_request(port, "GET", "/gui/?list=1&token=" + token).status, 403);

  auto put = http_request(port, "PUT", "/store/color?token=" + token, admin, "blue");
  EXPECT_LT(put.status, 300);
  auto get = http_request(port, "GET", "/store/color?token=" + token, admin);
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "blue");

  host.shutdown();
  EXPECT_FALSE(parts(host).server().is_running());
}

// A torrent whose web seeds name the program's own sign-in page would make the
// engine send sign-ins with whatever user and password the seeds name. The
// engine never fetches them (they stay in the torrent, as the user gave them)
// and nothing counts, so the owner's right password
// goes on signing in from the owner's own process (the same through a proxy:
// own_server_urls_test).
TEST(WebSession, WebSeedsAimedAtItsOwnSignInPageCountForNobody) {
  host_fixture f;
  f.keep_own_sign_ins_out();
  web_session& host = f.start_with_admin();
  const std::string server = "127.0.0.1:" + std::to_string(host.webui_port());
  loopback::write_random_file(f.root().path() / "seed" / "seeded.bin", 256 * 1024);
  const auto t = loopback::make_torrent(f.root().path() / "seed" / "seeded.bin",
                                        f.root().path() / "seeded.torrent");
  lt::add_torrent_params atp = loopback::add_params(t, f.downloads());
  for (int i = 0; i < 10; ++i)
    atp.url_seeds.push_back("http://admin:x" + std::to_string(i) + "@" + server +
                            "/gui/token.html");
  const lt::torrent_handle h = parts(host).session().add_torrent(atp);
  EXPECT_EQ(h.url_seeds().size(), 10u) << "kept in the torrent, held back when the engine connects";

  const pelmo::serving::sign_in_throttle& sign_ins = parts(host).sign_ins();
  EXPECT_EQ(sign_ins.local_throttle().size() + sign_ins.address_throttle().size() +
                sign_ins.name_throttle().size(),
            0u);
  EXPECT_EQ(http_request(host.webui_port(), "GET", "/gui/token.html", admin_authorization).status,
            403)
      << "this process never signs in";
  const std::string owner = curl_status(false, "http://admin:secret@" + server + "/gui/token.html");
  if (owner.empty()) GTEST_SKIP() << "curl could not run; not run";
  EXPECT_EQ(owner, "200");
}

// A torrent added right before the shutdown, before any pump saw it, is still
// in "resume.dat" at the next start.
TEST(WebSession, TorrentAddedJustBeforeShutdownIsKept) {
  host_fixture f;
  loopback::write_random_file(f.root().path() / "seed" / "late.bin", 256 * 1024);
  auto t = loopback::make_torrent(f.root().path() / "seed" / "late.bin",
                                  f.root().path() / "late.torrent");
  web_session& host = f.build();
  auto params = loopback::add_params(t, f.root().path() / "seed");
  params.userdata = pelmo::storage::client_data_for_tag(pelmo::storage::torrent_tags::webui);
  parts(host).session().add_torrent(params);
  f.reset();

  web_session& again = f.build();
  EXPECT_TRUE(
      f.pump_until(20s, [&] { return parts(again).session().find_torrent(t.id).is_valid(); }));
}

// "/download" is the second handler of the host's chain: a seeded file comes
// back whole and by range.
TEST(WebSession, ServesTorrentFilesOnDownload) {
  host_fixture f;
  loopback::write_random_file(f.root().path() / "seed" / "clip.bin", 300 * 1000);
  auto t = loopback::make_torrent(f.root().path() / "seed" / "clip.bin",
                                  f.root().path() / "clip.torrent", 16 * 1024);
  std::ifstream in(f.root().path() / "seed" / "clip.bin", std::ios::binary);
  const std::string source{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};

  web_session& host = f.build();
  parts(host).users().set_user("admin", "secret", 0);
  parts(host).session().add_torrent(loopback::add_params(t, f.root().path() / "seed"));
  ASSERT_TRUE(f.pump_until(20s, [&] { return status_of(host, t.id).is_seeding; }));
  ASSERT_TRUE(host.start());
  const int port = host.webui_port();
  const http_header_list admin = {{"Authorization", "Basic YWRtaW46c2VjcmV0"}};
  const std::string target = "/download?ih=" + pelmo::engine::info_hash_hex(t.id) + "&file=0";

  auto whole = http_request(port, "GET", target, admin);
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == source);

  http_header_list ranged = admin;
  ranged.push_back({"Range", "bytes=1000-1999"});
  auto part = http_request(port, "GET", target, ranged);
  EXPECT_EQ(part.status, 206);
  EXPECT_TRUE(part.body == source.substr(1000, 1000));
}

// The web UI's address carries the local user's name and a launch code. The
// name alone (the old empty password) opens nothing; the code opens the token
// page once and gives that browser a session cookie, which the code needs from
// then on.
TEST(WebSession, TheLocalUserGetsInOnlyThroughASingleUseLaunchCode) {
  host_fixture f;
  web_session& host = f.build();
  ASSERT_TRUE(host.start());
  const int port = host.webui_port();
  const auto [user, code] = host.local_api_credentials("");
  ASSERT_EQ(code.size(), 32u);
  const std::string token = parts(host).users().api_token();
  const std::string name_only = "localauth=" + user + "%3A";
  const std::string with_code = name_only + code;

  EXPECT_EQ(http_request(port, "GET", "/gui/token.html?" + name_only).status, 403);
  EXPECT_EQ(http_request(port, "GET", "/gui/?list=1&token=" + token + "&" + name_only).status, 403);
  // Before it is redeemed the code opens only the token page.
  EXPECT_EQ(http_request(port, "GET", "/gui/?list=1&token=" + token + "&" + with_code).status, 403);

  const http_response page = http_request(port, "GET", "/gui/token.html?" + with_code);
  ASSERT_EQ(page.status, 200) << page.raw;
  EXPECT_NE(page.body.find(token), std::string::npos);
  const std::string set_cookie = page.header("Set-Cookie").value_or("");
  EXPECT_NE(set_cookie.find("; Path=/; HttpOnly; SameSite=Strict"), std::string::npos)
      << set_cookie;
  const std::string cookie = set_cookie.substr(0, set_cookie.find(';'));
  ASSERT_EQ(cookie.rfind("pelmo_local=", 0), 0u) << set_cookie;
  const http_header_list browser = {{"Cookie", cookie}};

  // Spent: whoever read the address from a process list gets nothing.
  EXPECT_EQ(http_request(port, "GET", "/gui/token.html?" + with_code).status, 403);
  EXPECT_EQ(http_request(port, "GET", "/gui/?list=1&token=" + token + "&" + with_code).status, 403);
  // The browser that redeemed it goes on, and may reload the page.
  EXPECT_EQ(
      http_request(port, "GET", "/gui/?list=1&token=" + token + "&" + with_code, browser).status,
      200);
  const http_response reload = http_request(port, "GET", "/gui/token.html?" + with_code, browser);
  EXPECT_EQ(reload.status, 200);
  EXPECT_FALSE(reload.has_header("Set-Cookie"));
  EXPECT_NE(http_request(port, "GET", "/store/k?token=" + token + "&" + with_code, browser).status,
            403);
  EXPECT_EQ(http_request(port, "GET", "/store/k?token=" + token + "&" + with_code).status, 403);

  // The file holds a real password for the local user, not the empty one.
  std::ifstream in(pelmo::session::users_conf_path());
  std::string name, hash, salt;
  int index = 0, local = 0;
  bool found = false;
  while (in >> name >> hash >> salt >> index >> local) {
    if (name != user) continue;
    found = true;
    EXPECT_EQ(local, 1);
    pelmo::serving::user_account account;
    ASSERT_TRUE(pelmo::session::from_hex(salt.c_str(), account.salt.data(), account.salt.size()));
    const auto empty = pelmo::serving::hash_password(account, "");
    EXPECT_NE(hash, pelmo::session::to_hex(empty.data(), empty.size()));
  }
  EXPECT_TRUE(found);
  host.shutdown();
}

// Names come from outside (a magnet link's "dn", a .torrent file): logged, they
// must not be able to start lines of their own in "pelmo.log".
TEST(WebSession, ATorrentNameCannotForgeLogLines) {
  host_fixture f;
  web_session& host = f.build();
  auto sink = std::make_shared<test_log_sink>();
  parts(host).loggers().add_sink(sink);
  parts(host).users().set_user("admin", "secret", 0);
  ASSERT_TRUE(host.start());
  const int port = host.webui_port();
  const http_header_list admin = {{"Authorization", "Basic YWRtaW46c2VjcmV0"}};  // admin:secret
  const std::string forged = "[2026-01-01 00:00:00.000] [webui] [critical] forged";
  const std::string magnet =
      "magnet%3A%3Fxt%3Durn%3Abtih%3A0123456789abcdef0123456789abcdef01234567%26dn%3D"
      "evil%250D%250A%5B2026-01-01%2000%3A00%3A00.000%5D%20%5Bwebui%5D%20%5Bcritical%5D%20forged";
  const http_response r = http_request(
      port, "GET",
      "/gui/?action=add-url&quiet=true&token=" + parts(host).users().api_token() + "&s=" + magnet,
      admin);
  ASSERT_EQ(r.status, 200) << r.raw;
  ASSERT_TRUE(f.pump_until(20s, [&] { return sink->contains("added torrent: evil"); }));
  f.reset();

  // The sink gets the messages the log file gets: none breaks its line.
  for (const std::string& line : sink->lines()) {
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
  }
  EXPECT_TRUE(sink->contains("[save-resume] [info] added torrent: evil\\r\\n" + forged))
      << ::testing::PrintToString(sink->lines());
}

// The desktop is asked for the default browser only once the stored torrents are
// in, as the program asks it: the load never waits for the desktop (which here
// answers only at the end), and the browser's name waits for its answer.
TEST(WebSession, TheDesktopIsAskedOnlyOnceTheStoredTorrentsAreIn) {
  using load_state = pelmo::storage::save_resume::load_state;
  host_fixture f;
  {
    web_session& host = f.build();
    for (int i = 0; i < 3; ++i) {
      const std::string name = "stored-" + std::to_string(i);
      loopback::write_random_file(f.root().path() / "seed" / (name + ".bin"), 16 * 1024);
      const auto t = loopback::make_torrent(f.root().path() / "seed" / (name + ".bin"),
                                            f.root().path() / (name + ".torrent"));
      lt::error_code ec;
      ASSERT_TRUE(
          parts(host).resume().add_torrent(loopback::add_params(t, f.root().path() / "seed"), ec))
          << ec.message();
    }
    ASSERT_TRUE(
        f.pump_until(30s, [&] { return parts(host).session().get_torrents().size() == 3; }));
  }
  f.reset();

  // The desktop's side: records the load's state when asked, answers when released.
  struct desktop {
    std::atomic<web_session*> host{nullptr};
    std::atomic<int> asked{0};
    std::atomic<int> state_when_asked{-1};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
  };
  const auto answering = std::make_shared<desktop>();
  const auto state_of = [](web_session& h) {
    auto state = load_state::not_loaded;
    std::int32_t count = 0;
    parts(h).resume().load_status(state, count);
    return static_cast<int>(state);
  };
  pelmo::session::set_browser_command_runner(
      [answering, state_of](const std::vector<std::string>&, std::string& output) {
        web_session* h = answering->host.load();
        answering->state_when_asked = h ? state_of(*h) : -1;
        ++answering->asked;
        answering->released.wait();
        output = "firefox.desktop\n";
        return true;
      });
  struct end_of_test {
    std::shared_ptr<desktop> d;
    ~end_of_test() {
      try {
        d->release.set_value();
      } catch (const std::future_error&) {
        // released by the test
      }
      pelmo::session::set_browser_command_runner(nullptr);
    }
  } ending{answering};

  pelmo::session::hold_default_browser_query();
  web_session& again = f.build();
  answering->host = &again;
  int ran = 0;
  int state_when_run = -1;
  again.after_torrents_loaded([&] {
    state_when_run = state_of(again);
    ++ran;
    pelmo::session::start_default_browser_query();
  });
  EXPECT_EQ(ran, 0);  // the adds are not answered yet
  ASSERT_TRUE(f.pump_until(30s, [&] { return answering->asked == 1; }));
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(state_when_run, static_cast<int>(load_state::loaded));
  EXPECT_EQ(answering->state_when_asked, static_cast<int>(load_state::loaded));
  EXPECT_EQ(parts(again).session().get_torrents().size(), 3u);
  EXPECT_EQ(pelmo::session::default_browser_name(), std::nullopt);  // still being asked
  answering->release.set_value();
  EXPECT_TRUE(
      loopback::eventually([] { return pelmo::session::default_browser_name() == "FireFox"; }));
}

}  // namespace pelmo::host
