// The web API's settings actions over real HTTP: names and conversions of the
// engine's settings, our own keys, access marks, refusals and the download
// folder's free space.
#include <sys/statvfs.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <libtorrent/announce_entry.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_flags.hpp>

#include "engine/legacy_cache_settings.hpp"
#include "session/data_folder_rule.hpp"
#include "session/web_text.hpp"
#include "storage/auto_load.hpp"
#include "storage/settings_file.hpp"
#include "tests/support/local_http_server.hpp"
#include "tests/webui/webui_api_fixture.hpp"
#include "webui/settings_table.hpp"

namespace pelmo::webui {

namespace webui_test {
namespace {

using sp = lt::settings_pack;

class WebApiSettings : public WebApi {
 protected:
  nlohmann::json settings_of(const std::string& user = "admin") {
    const http_response r = api("action=getsettings", user);
    EXPECT_EQ(r.status, 200);
    return json_of(r).at("settings");
  }
  // The entry named `name`; null when absent.
  static nlohmann::json find(const nlohmann::json& settings, const std::string& name) {
    for (const auto& e : settings)
      if (e.at(0) == name) return e;
    return nullptr;
  }
  nlohmann::json set(const std::string& pairs, const std::string& user = "admin") {
    const http_response r = api("action=setsetting" + pairs, user);
    EXPECT_EQ(r.status, 200);
    return json_of(r);
  }
};

TEST(SettingPairs, ParsesTheRawQuery) {
  struct {
    const char* query;
    std::vector<std::pair<std::string, std::string>> pairs;  // value "!" = undecodable
  } cases[] = {
      {"action=setsetting&s=a&v=1&s=b&v=2", {{"a", "1"}, {"b", "2"}}},
      {"&s=a&v=1&s=a&v=2", {{"a", "1"}}},
      {"&s=a&x=1&s=b&v=2", {{"b", "2"}}},
      {"&s=a&s=b&v=3", {{"b", "3"}}},
      {"&s=a", {}},
      {"&s=a&v=", {{"a", ""}}},
      {"&s=a&v=x+y%2F%41", {{"a", "x y/A"}}},
      {"&s=a&v=%zz&s=a&v=2", {{"a", "!"}}},
      {"&s=a&v=%4&s=b&v=ok", {{"a", "!"}, {"b", "ok"}}},
      {"s=a&v=1", {}},
      {"&xs=a&v=1&s=b&vv=2&s=c&V=3", {}},  // names must match whole
      {"&s=a&v=%00&s=b&v=%", {{"a", std::string(1, '\0')}, {"b", "!"}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    for (const setting_pair& p : pelmo::webui::parse_setting_pairs(c.query))
      got.emplace_back(p.name, p.decoded ? p.value : "!");
    EXPECT_EQ(got, c.pairs) << c.query;
  }
  EXPECT_TRUE(pelmo::webui::parse_setting_pairs(nullptr).empty());
}

TEST(SettingValues, BooleansAreFalseOnlyForFalseOrZero) {
  struct {
    const char* text;
    bool value;
  } cases[] = {{"false", false}, {"0", false}, {"true", true}, {"", true},
               {"False", true},  {"00", true}, {"no", true}};
  for (const auto& c : cases) EXPECT_EQ(pelmo::webui::web_value_as_bool(c.text), c.value) << c.text;
}

TEST_F(WebApiSettings, RenamedAndEngineSettingsRoundTrip) {
  struct {
    const char* name;
    const char* value;  // as sent (URL-encoded)
    int index;
    const char* engine;  // the engine's value afterwards, as text
    const char* web;     // what getsettings answers afterwards
  } cases[] = {
      {"max_ul_rate", "50", sp::upload_rate_limit, "51200", "50"},
      {"max_dl_rate", "7", sp::download_rate_limit, "7168", "7"},
      {"max_ul_rate", "2097151", sp::upload_rate_limit, "2147482624", "2097151"},
      {"max_ul_rate", "+0", sp::upload_rate_limit, "0", "0"},
      {"cache.override_size", "3", pelmo::engine::legacy_cache_settings::cache_size, "192", "3"},
      {"conns_globally", "77", sp::connections_limit, "77", "77"},
      {"max_active_downloads", "4", sp::active_downloads, "4", "4"},
      {"max_active_seeds", "+5+", sp::active_seeds, "5", "5"},  // " 5 "
      {"max_active_torrent", "-1", sp::active_limit, "-1", "-1"},
      {"seeds_prioritized", "yes", sp::auto_manage_prefer_seeds, "true", "true"},
      {"cache.read", "0", pelmo::engine::legacy_cache_settings::use_read_cache, "false", "false"},
      {"cache.write", "false", pelmo::engine::legacy_cache_settings::use_write_cache, "false",
       "false"},
      // Left off: turning these on would reach outside the loopback network.
      {"dht", "0", sp::enable_dht, "false", "false"},
      {"lsd", "false", sp::enable_lsd, "false", "false"},
      {"upnp", "0", sp::enable_upnp, "false", "false"},
      {"natpmp", "0", sp::enable_natpmp, "false", "false"},
      {"user_agent", "pelmo%2Ftest+1", sp::user_agent, "pelmo/test 1", "pelmo/test 1"},
      {"connection_speed", "33", sp::connection_speed, "33", "33"},
      {"announce_to_all_trackers", "1", sp::announce_to_all_trackers, "true", "true"},
      {"announce_to_all_tiers", "0", sp::announce_to_all_tiers, "false", "false"},
  };
  for (const auto& c : cases) {
    const nlohmann::json reply = set(std::string("&s=") + c.name + "&v=" + c.value);
    EXPECT_FALSE(reply.contains("messages")) << c.name;
    const lt::settings_pack pack = ses->get_settings();
    std::string raw;
    switch (c.index & sp::type_mask) {
      case sp::string_type_base:
        raw = pack.get_str(c.index);
        break;
      case sp::bool_type_base:
        raw = pack.get_bool(c.index) ? "true" : "false";
        break;
      default:
        raw = std::to_string(pack.get_int(c.index));
    }
    EXPECT_EQ(raw, c.engine) << c.name;
    const nlohmann::json e = find(settings_of(), c.name);
    ASSERT_TRUE(e.is_array()) << c.name;
    EXPECT_EQ(e.at(2), c.web) << c.name;
    EXPECT_EQ(e.at(1), web_setting_type(c.index)) << c.name;
    EXPECT_EQ(e.at(3), nlohmann::json::array({"access", 89})) << c.name;
  }
  // A renamed setting appears only under its web name.
  const nlohmann::json all = settings_of();
  EXPECT_TRUE(find(all, "upload_rate_limit").is_null());
  EXPECT_TRUE(find(all, "enable_dht").is_null());
}

TEST_F(WebApiSettings, FirstPairOfANameWinsAndBadPairsAreSkipped) {
  set("&s=max_dl_rate&v=10&s=max_dl_rate&v=20&s=conns_globally&x=1&s=max_ul_rate&v=3");
  const lt::settings_pack pack = ses->get_settings();
  EXPECT_EQ(pack.get_int(sp::download_rate_limit), 10 * 1024);
  EXPECT_EQ(pack.get_int(sp::upload_rate_limit), 3 * 1024);
  // An undecodable first value still decides: the second pair is ignored.
  set("&s=conns_globally&v=%G1&s=conns_globally&v=99");
  EXPECT_NE(ses->get_settings().get_int(sp::connections_limit), 99);
}

TEST_F(WebApiSettings, EntriesComeInOrderWithTheirAccessMarks) {
  const nlohmann::json all = settings_of();
  const std::size_t engine_count =
      sp::num_string_settings + sp::num_bool_settings + sp::num_int_settings;
  const std::vector<std::string> own = {"torrents_start_stopped",
                                        "dir_autoload",
                                        "dir_autoload_flag",
                                        "qz.transp_disposition",
                                        "dir_active_download",
                                        "bind_port",
                                        "gui.default_del_action",
                                        "webui.cookie",
                                        "language",
                                        "webui.enable_listen",
                                        "webui.enable_guest",
                                        "webui.port",
                                        "cache.override",
                                        "webui.dravis_enable",
                                        "autostart",
                                        "webvui.add_torrent_new_tab",
                                        "webui.dravis_username",
                                        "wallet.enable",
                                        "wallet.failed",
                                        "wallet.webui_port",
                                        "gui.show_add_torrent_dialog"};
  ASSERT_EQ(all.size(), engine_count + own.size());
  EXPECT_EQ(all.at(0).at(0), "user_agent");
  EXPECT_EQ(all.at(sp::num_string_settings).at(0), lt::name_for_setting(sp::bool_type_base));
  EXPECT_EQ(
      all.at(sp::num_string_settings + sp::announce_to_all_trackers - sp::bool_type_base).at(0),
      "announce_to_all_trackers");
  EXPECT_EQ(all.at(sp::num_string_settings + sp::num_bool_settings).at(0),
            lt::name_for_setting(sp::int_type_base));
  for (std::size_t i = 0; i < own.size(); ++i) EXPECT_EQ(all.at(engine_count + i).at(0), own[i]);

  struct {
    const char* name;
    nlohmann::json admin;
    nlohmann::json viewer;
  } marks[] = {
      {"user_agent", 89, 82},
      {"max_ul_rate", 89, 82},
      {"torrents_start_stopped", 89, 82},
      {"bind_port", 89, 82},
      {"qz.transp_disposition", 89, 82},
      {"webui.cookie", 89, 89},
      {"language", 89, 89},
      {"webui.enable_listen", 82, 82},
      {"webui.port", 82, 82},
      {"autostart", 89, 82},
      {"wallet.enable", 89, 82},
      {"webui.dravis_username", 89, 82},
      {"webvui.add_torrent_new_tab", "Y", "Y"},
      {"gui.show_add_torrent_dialog", 89, 89},
  };
  const nlohmann::json viewer = settings_of("viewer");
  for (const auto& m : marks) {
    EXPECT_EQ(find(all, m.name).at(3), nlohmann::json::array({"access", m.admin})) << m.name;
    EXPECT_EQ(find(viewer, m.name).at(3), nlohmann::json::array({"access", m.viewer})) << m.name;
  }
  for (std::size_t i = 0; i < engine_count; ++i)
    EXPECT_EQ(viewer.at(i).at(3).at(1), 82) << viewer.at(i).at(0);
  // The web port is the one the request came through.
  EXPECT_EQ(find(all, "webui.port").at(2), std::to_string(server.first_port()));
  EXPECT_EQ(find(all, "bind_port").at(2), std::to_string(ses->listen_port()));
}

TEST_F(WebApiSettings, ProxyPasswordIsShownOnlyToThoseWhoMaySetIt) {
  set("&s=proxy_password&v=s3cret");
  ASSERT_EQ(ses->get_settings().get_str(sp::proxy_password), "s3cret");
  EXPECT_EQ(find(settings_of("admin"), "proxy_password").at(2), "s3cret");
  EXPECT_EQ(find(settings_of("viewer"), "proxy_password").at(2), "");
  // Other texts are not hidden from the viewer.
  set("&s=proxy_username&v=bob");
  EXPECT_EQ(find(settings_of("viewer"), "proxy_username").at(2), "bob");
}

TEST_F(WebApiSettings, ReadOnlyUserChangesOnlyTheOpenKeys) {
  const fs::path writable = root.path() / "elsewhere";
  fs::create_directories(writable);
  const std::string before_path = settings->get_str("save_path", ".");
  const lt::settings_pack engine_before = ses->get_settings();
  const nlohmann::json reply =
      set("&s=max_ul_rate&v=5&s=user_agent&v=x&s=qz.transp_disposition&v=0&s=bind_port&v=0"
          "&s=torrents_start_stopped&v=true&s=dir_active_download&v=" +
              writable.string() +
              "&s=autostart&v=1&s=wallet.enable&v=0&s=webui.dravis_username&v=eve"
              "&s=webui.dravis_password&v=pw&s=webui.cookie&v=%7B%22a%22%3A1%7D&s=language&v=fr"
              "&s=gui.default_del_action&v=2&s=webvui.add_torrent_new_tab&v=0"
              "&s=gui.show_add_torrent_dialog&v=0",
          "viewer");
  EXPECT_FALSE(reply.contains("messages"));
  const lt::settings_pack engine = ses->get_settings();
  EXPECT_EQ(engine.get_int(sp::upload_rate_limit), engine_before.get_int(sp::upload_rate_limit));
  EXPECT_EQ(engine.get_str(sp::user_agent), engine_before.get_str(sp::user_agent));
  EXPECT_EQ(engine.get_bool(sp::enable_outgoing_tcp), true);
  EXPECT_EQ(settings->get_int("listen_port", -7), -7);
  EXPECT_EQ(settings->get_int("start_paused", 0), 0);
  EXPECT_EQ(settings->get_str("save_path", "."), before_path);
  EXPECT_EQ(settings->get_int("autostart", -7), -7);
  EXPECT_EQ(settings->get_int("wallet.enable", -7), -7);
  EXPECT_EQ(settings->get_str("webui.dravis_username", "-"), "-");
  EXPECT_EQ(settings->get_str("webui.dravis_password", "-"), "-");
  // The keys that ask no permission.
  EXPECT_EQ(settings->get_str("mw_webui_cookie", ""), R"({"a":1})");
  EXPECT_EQ(settings->get_str("language", ""), "fr");
  EXPECT_EQ(settings->get_int("default_del_action", 0), 2);
  EXPECT_EQ(settings->get_int("add_torrent_new_tab", 1), 0);
  EXPECT_EQ(settings->get_int("gui.show_add_torrent_dialog", 1), 0);
}

TEST_F(WebApiSettings, OwnKeysRoundTrip) {
  const fs::path folder = root.path() / "target";
  fs::create_directories(folder);
  struct {
    std::string name;
    std::string value;
    std::string web;  // getsettings afterwards; empty: not listed
  } cases[] = {
      {"torrents_start_stopped", "true", "true"},
      {"torrents_start_stopped", "0", "false"},
      {"gui.default_del_action", "2", "2"},
      {"webui.cookie", "%7B%7D+x", "{} x"},
      {"language", "de", "de"},
      {"autostart", "1", "true"},
      {"autostart", "false", "false"},
      {"wallet.enable", "0", "false"},
      {"webvui.add_torrent_new_tab", "false", "false"},
      {"gui.show_add_torrent_dialog", "0", "false"},
      {"webui.dravis_username", "alice", "alice"},
      {"dir_active_download", folder.string(), folder.string()},
      {"qz.transp_disposition", "5", "5"},
      {"qz.transp_disposition", "15", "15"},
  };
  for (const auto& c : cases) {
    const nlohmann::json reply = set("&s=" + c.name + "&v=" + c.value);
    EXPECT_FALSE(reply.contains("messages")) << c.name;
    EXPECT_EQ(find(settings_of(), c.name).at(2), c.web) << c.name << "=" << c.value;
  }
  set("&s=qz.transp_disposition&v=5");
  const lt::settings_pack pack = ses->get_settings();
  EXPECT_TRUE(pack.get_bool(sp::enable_outgoing_tcp));
  EXPECT_TRUE(pack.get_bool(sp::enable_incoming_tcp));
  EXPECT_FALSE(pack.get_bool(sp::enable_outgoing_utp));
  EXPECT_FALSE(pack.get_bool(sp::enable_incoming_utp));

  set("&s=webui.dravis_password&v=hunter2");
  EXPECT_EQ(settings->get_str("webui.dravis_password", ""), "hunter2");
  EXPECT_EQ(settings->get_int("start_paused", -1), 0);
  // The store is saved at once.
  EXPECT_TRUE(fs::exists(root.file("settings.dat")));
}

// A value equal to the one shown is taken like any other: the store writes it
// again and its change hook runs, so setting it again repairs what the hook made.
TEST_F(WebApiSettings, ValuesEqualToTheShownOnesAreWrittenAndTheirHooksRun) {
  std::mutex m;
  std::vector<std::string> hooks;
  settings->on_int_changed = [&](const std::string& key, std::int64_t v) {
    std::lock_guard<std::mutex> l(m);
    hooks.push_back(key + "=" + std::to_string(v));
  };
  settings->on_str_changed = [&](const std::string& key, const std::string& v) {
    std::lock_guard<std::mutex> l(m);
    hooks.push_back(key + "=" + v);
  };
  struct {
    const char* pair;
    const char* hook;  // the one change the hook hears of
  } cases[] = {
      {"&s=autostart&v=true", "autostart=1"},
      {"&s=autostart&v=true", "autostart=1"},
      {"&s=language&v=de", "language=de"},
      {"&s=language&v=de", "language=de"},
      // Shown from the defaults before anything was stored.
      {"&s=wallet.enable&v=true", "wallet.enable=1"},
      {"&s=webui.cookie&v=%7B%7D", "mw_webui_cookie={}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pair);
    {
      std::lock_guard<std::mutex> l(m);
      hooks.clear();
    }
    const nlohmann::json reply = set(c.pair);
    EXPECT_FALSE(reply.contains("messages")) << reply.dump();
    std::lock_guard<std::mutex> l(m);
    EXPECT_EQ(hooks, std::vector<std::string>{c.hook});
  }
  EXPECT_EQ(settings->get_int("wallet.enable", -1), 1);
  settings->on_int_changed = nullptr;
  settings->on_str_changed = nullptr;
}

TEST_F(WebApiSettings, RefusedValuesAnswerWithMessages) {
  // The data folder, a folder in it and a link to it: downloads never go there.
  fs::create_directories(data_dir / "helper");
  fs::create_directory_symlink(data_dir, root.path() / "data_link");
  const nlohmann::json in_data_folder = nlohmann::json::array(
      {{{"code", 2},
        {"message", "The download folder can't be inside the program's data folder"}}});
  struct {
    std::string pairs;
    nlohmann::json messages;  // null: no "messages" key
  } cases[] = {
      {"&s=dir_active_download&v=" + data_dir.string(), in_data_folder},
      {"&s=dir_active_download&v=" + (data_dir / "helper").string(), in_data_folder},
      {"&s=dir_active_download&v=" + (root.path() / "data_link" / "helper").string(),
       in_data_folder},
      {"&s=dir_active_download&v=" + (root.path() / "missing").string(),
       nlohmann::json::array({{{"code", 2}}})},
      {"&s=language&v=..%2Fetc", nlohmann::json::array({{{"code", 3}}})},
      {"&s=language&v=a%5Cb&s=dir_active_download&v=%2Fproc%2Fnope",
       nlohmann::json::array({{{"code", 3}}, {{"code", 2}}})},
      {"&s=bind_port&v=70000", nlohmann::json::array({{{"code", 4}, {"name", "bind_port"}}})},
      {"&s=no_such_setting&v=1", nullptr},
  };
  const std::string path = settings->get_str("save_path", ".");
  for (const auto& c : cases) {
    const nlohmann::json reply = set(c.pairs);
    if (c.messages.is_null())
      EXPECT_FALSE(reply.contains("messages")) << c.pairs;
    else
      EXPECT_EQ(reply.value("messages", nlohmann::json()), c.messages) << c.pairs;
  }
  EXPECT_EQ(settings->get_str("save_path", "."), path);
  EXPECT_EQ(settings->get_str("language", "-"), "-");
  EXPECT_EQ(settings->get_int("listen_port", -7), -7);
}

TEST_F(WebApiSettings, EngineValuesOutsideTheirRangeAreRefused) {
  struct {
    const char* name;
    const char* value;  // as sent (URL-encoded)
  } refused[] = {
      {"proxy_type", "-1"},
      {"proxy_type", "6"},
      {"proxy_type", "4294967296"},
      {"choking_algorithm", "1"},
      {"seed_choking_algorithm", "3"},
      {"mixed_mode_algorithm", "2"},
      {"out_enc_policy", "-1"},
      {"allowed_enc_level", "0"},
      {"disk_io_write_mode", "9"},
      {"max_active_downloads", "-2"},
      {"conns_globally", "-5"},
      {"max_ul_rate", "-1"},
      {"max_dl_rate", "2097152"},  // beyond the int range once in bytes per second
      {"max_ul_rate", "99999999999"},
      {"cache.override_size", "-1"},
      {"aio_threads", "100000"},
      {"tick_interval", "0"},
      {"proxy_port", "65536"},
      {"connection_speed", "12abc"},
      {"connection_speed", ""},
      {"qz.transp_disposition", "16"},
      {"qz.transp_disposition", "-1"},
      {"bind_port", "x"},
      {"proxy_hostname", "a%00b"},
      {"listen_interfaces", "%ff"},
  };
  const lt::settings_pack before = ses->get_settings();
  for (const auto& c : refused) {
    const nlohmann::json reply = set(std::string("&s=") + c.name + "&v=" + c.value);
    EXPECT_EQ(reply.value("messages", nlohmann::json()),
              nlohmann::json::array({{{"code", 4}, {"name", c.name}}}))
        << c.name << "=" << c.value;
  }
  const lt::settings_pack after = ses->get_settings();
  for (int i = 0; i < sp::num_int_settings; ++i)
    EXPECT_EQ(after.get_int(sp::int_type_base + i), before.get_int(sp::int_type_base + i))
        << lt::name_for_setting(sp::int_type_base + i);
  for (int i = 0; i < sp::num_string_settings; ++i)
    EXPECT_EQ(after.get_str(i), before.get_str(i)) << lt::name_for_setting(i);
  for (int i = 0; i < sp::num_bool_settings; ++i)
    EXPECT_EQ(after.get_bool(sp::bool_type_base + i), before.get_bool(sp::bool_type_base + i));
  EXPECT_EQ(settings->get_int("listen_port", -7), -7);

  // A refused pair does not stop the others.
  const nlohmann::json reply = set("&s=proxy_type&v=9&s=proxy_type2&v=1&s=max_dl_rate&v=4");
  EXPECT_EQ(reply.value("messages", nlohmann::json()),
            nlohmann::json::array({{{"code", 4}, {"name", "proxy_type"}}}));
  EXPECT_EQ(ses->get_settings().get_int(sp::download_rate_limit), 4096);
  // The edges of a range are taken.
  EXPECT_FALSE(set("&s=proxy_type&v=5&s=choking_algorithm&v=2&s=max_active_torrent&v=-1")
                   .contains("messages"));
  EXPECT_EQ(ses->get_settings().get_int(sp::proxy_type), 5);
  EXPECT_EQ(ses->get_settings().get_int(sp::choking_algorithm), 2);
}

// Texts the engine writes into requests and handshakes as they are, and the
// integer of the removal choice: a control character or a value that is not a
// whole number in range is refused, and the value shown stays what it was.
TEST_F(WebApiSettings, ControlCharactersAndMalformedIntegersAreRefused) {
  struct setting_case {
    std::string name;
    std::string value;  // as sent (URL-encoded)
    std::string shown;  // getsettings afterwards; empty: refused, unchanged
  };
  std::vector<setting_case> cases;
  for (int i = 0; i < sp::num_string_settings; ++i) {
    const std::string name = lt::name_for_setting(sp::string_type_base + i);
    if (name.empty()) continue;
    for (const char* control : {"%0D", "%0A", "%0D%0A", "%09", "%01", "%1B", "%7F"})
      cases.push_back({name, std::string("k13") + control + "X-Injected%3A%200", ""});
  }
  const std::vector<setting_case> others = {
      {"user_agent", "k13ua%2F1.0", "k13ua/1.0"},
      {"announce_ip", "127.0.0.2", "127.0.0.2"},
      {"handshake_client_version", "k13%201.0", "k13 1.0"},
      {"webui.dravis_username", "a%0Db", ""},
      {"webui.dravis_username", "a%0A", ""},
      {"webui.dravis_username", "alice", "alice"},
      {"gui.default_del_action", "99999999999", ""},
      {"gui.default_del_action", "2147483648", ""},
      {"gui.default_del_action", "1.5", ""},
      {"gui.default_del_action", "12abc", ""},
      {"gui.default_del_action", "-5", ""},
      {"gui.default_del_action", "-1", ""},
      {"gui.default_del_action", "true", ""},
      {"gui.default_del_action", "", ""},
      {"gui.default_del_action", "3", "3"},
      {"gui.default_del_action", "2147483647", "2147483647"},
      {"gui.default_del_action", "0", "0"},
  };
  cases.insert(cases.end(), others.begin(), others.end());
  for (const setting_case& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.value);
    const nlohmann::json before = find(settings_of(), c.name);
    ASSERT_FALSE(before.is_null());
    const nlohmann::json reply = set("&s=" + c.name + "&v=" + c.value);
    const nlohmann::json now = find(settings_of(), c.name);
    if (c.shown.empty()) {
      EXPECT_EQ(reply.value("messages", nlohmann::json()),
                nlohmann::json::array({{{"code", 4}, {"name", c.name}}}));
      EXPECT_EQ(now, before);
    } else {
      EXPECT_FALSE(reply.contains("messages"));
      EXPECT_EQ(now.at(2), c.shown);
    }
  }
  EXPECT_EQ(settings->get_int("default_del_action", -7), 0);
  EXPECT_EQ(settings->get_str("webui.dravis_username", ""), "alice");
}

// A CR in a setting that reaches a tracker would split the announce's header or
// request line: each is refused, and the announce carries the values set before.
TEST_F(WebApiSettings, ControlCharactersNeverReachAnAnnounce) {
  local_http_server tracker([](const recorded_request&) {
    return scripted_answer::reply(200, "d8:intervali1800e5:peers0:e");
  });
  EXPECT_FALSE(set("&s=user_agent&v=k13ua&s=announce_ip&v=127.0.0.2").contains("messages"));
  const nlohmann::json reply =
      set("&s=user_agent&v=k13ua%0DX-Injected%3A%200"
          "&s=announce_ip&v=127.0.0.3%0D%0AX-Injected%3A%200"
          "&s=peer_fingerprint&v=-K1%0D%0A-");
  EXPECT_EQ(reply.value("messages", nlohmann::json()),
            nlohmann::json::array({{{"code", 4}, {"name", "user_agent"}},
                                   {{"code", 4}, {"name", "announce_ip"}},
                                   {{"code", 4}, {"name", "peer_fingerprint"}}}));

  const loopback::test_torrent t = content("announced.bin");
  lt::add_torrent_params params = loopback::add_params(t, root.path() / "content");
  params.trackers.push_back(tracker.url("/announce"));
  ses->add_torrent(std::move(params));
  ASSERT_TRUE(tracker.wait_for_requests(1, std::chrono::seconds(20) * loopback::wait_scale));
  const recorded_request announce = tracker.requests().front();
  EXPECT_EQ(announce.header("User-Agent"), std::optional<std::string>("k13ua"));
  EXPECT_NE(announce.target.find("&ip=127.0.0.2"), std::string::npos) << announce.target;
  // The info hash is the torrent's random bytes, escaped: any of them may be a CR.
  const auto without_info_hash = [](std::string text) {
    const std::size_t at = text.find("info_hash=");
    if (at != std::string::npos) text.erase(at, text.find('&', at) - at);
    return text;
  };
  for (const std::string& text :
       {without_info_hash(announce.head), without_info_hash(announce.target)}) {
    EXPECT_EQ(text.find("X-Injected"), std::string::npos) << text;
    EXPECT_EQ(text.find("%0D"), std::string::npos) << text;
    EXPECT_EQ(text.find("%0d"), std::string::npos) << text;
  }
  // Every line of the head ends with CR LF, and no CR or LF stands alone.
  const std::string& head = announce.head;
  for (std::size_t at = head.find_first_of("\r\n"); at != std::string::npos;
       at = head.find_first_of("\r\n", at + 2)) {
    ASSERT_LT(at + 1, head.size());
    EXPECT_EQ(head.substr(at, 2), "\r\n") << at;
  }
}

TEST_F(WebApiSettings, InvalidUtf8IsRefusedAndSettingsStillAnswer) {
  const nlohmann::json reply =
      set("&s=webui.cookie&v=%ff&s=language&v=%c3&s=webui.dravis_username&v=a%e9b");
  EXPECT_EQ(reply.value("messages", nlohmann::json()),
            nlohmann::json::array({{{"code", 4}, {"name", "webui.cookie"}},
                                   {{"code", 4}, {"name", "language"}},
                                   {{"code", 4}, {"name", "webui.dravis_username"}}}));
  EXPECT_EQ(settings->get_str("mw_webui_cookie", "-"), "-");
  EXPECT_EQ(settings->get_str("language", "-"), "-");
  EXPECT_EQ(find(settings_of(), "webui.cookie").at(2), "{}");

  // A value stored before (an old settings file) is answered, replaced.
  settings->set_str("mw_webui_cookie", "{\"a\":\"\xff\"}");
  settings->set_str("language", "d\xc3");
  for (const char* user : {"admin", "viewer"}) {
    const nlohmann::json all = settings_of(user);
    EXPECT_EQ(find(all, "webui.cookie").at(2), "{\"a\":\"\xEF\xBF\xBD\"}") << user;
    EXPECT_EQ(find(all, "language").at(2), "d\xEF\xBF\xBD") << user;
  }
  // Overwriting it with a valid value still works.
  EXPECT_FALSE(set("&s=language&v=de").contains("messages"));
  EXPECT_EQ(settings->get_str("language", "-"), "de");
}

// Proxy kinds outside the engine's list once reached the engine and broke every
// HTTP tracker announce (and later the engine itself).
TEST_F(WebApiSettings, HttpTrackerAnnouncesAfterRefusedProxyKinds) {
  local_http_server tracker([](const recorded_request&) {
    return scripted_answer::reply(200, "d8:intervali1800e5:peers0:e");
  });
  for (const char* kind : {"-1", "6", "7", "255", "4294967295"}) {
    const nlohmann::json reply = set(std::string("&s=proxy_type&v=") + kind);
    EXPECT_TRUE(reply.contains("messages")) << kind;
  }
  ASSERT_EQ(ses->get_settings().get_int(sp::proxy_type), 0);

  const loopback::test_torrent t = content("tracked.bin");
  lt::add_torrent_params params = loopback::add_params(t, root.path() / "content");
  params.trackers.push_back(tracker.url("/announce"));
  params.flags |= lt::torrent_flags::paused;
  params.flags &= ~lt::torrent_flags::auto_managed;
  ses->add_torrent(std::move(params));
  ASSERT_TRUE(history_has(t.id));

  auto announced = [&](const std::string& event, std::size_t count) {
    return eventually([&] {
      std::size_t n = 0;
      for (const recorded_request& r : tracker.requests())
        if (r.target.find("event=" + event) != std::string::npos) ++n;
      return n >= count;
    });
  };
  // The engine sends "stopped" only after the answer to its "started" came in, and
  // the next "started" only after the answer to "stopped": each step waits for the
  // tracker's answer to be taken in.
  const lt::torrent_handle handle = ses->find_torrent(t.id);
  auto announce_settled = [&] {
    return eventually([&] {
      for (const lt::announce_entry& tracker_entry : handle.trackers())
        for (const lt::announce_endpoint& endpoint : tracker_entry.endpoints)
          for (const lt::announce_infohash& ih : endpoint.info_hashes)
            if (ih.updating) return false;
      return true;
    });
  };
  for (std::size_t round = 1; round <= 2; ++round) {
    EXPECT_EQ(api("action=start" + hash_args({t.id})).status, 200);
    EXPECT_TRUE(announced("started", round)) << round;
    EXPECT_TRUE(announce_settled()) << round;
    EXPECT_EQ(api("action=stop" + hash_args({t.id})).status, 200);
    EXPECT_TRUE(announced("stopped", round)) << round;
    EXPECT_TRUE(announce_settled()) << round;
  }
  // Still serving.
  EXPECT_EQ(api("action=getsettings").status, 200);
}

TEST_F(WebApiSettings, UnknownNameIsLogged) {
  set("&s=no_such_setting&v=1");
  EXPECT_TRUE(sink->contains("[webui] [warning] unknown setting: no_such_setting"));
}

// A save that fails is not answered as done; the store keeps the change pending.
TEST_F(WebApiSettings, FailedSaveAnswersWithAMessage) {
  const fs::path blocker = root.path() / "settings.dat.tmp" / "blocker";
  fs::create_directories(blocker);  // the new file cannot be created, even by root
  const nlohmann::json refused = set("&s=webui.cookie&v=kept");
  EXPECT_EQ(refused.value("message", ""), "settings could not be saved: File exists");
  EXPECT_EQ(settings->get_str("mw_webui_cookie", "-"), "kept");
  EXPECT_TRUE(settings->job().pending());

  fs::remove_all(blocker.parent_path());
  const nlohmann::json saved = set("&s=webui.cookie&v=kept");
  EXPECT_FALSE(saved.contains("message"));
  EXPECT_FALSE(settings->job().pending());
}

// The engine's settings a start after a kill would get: what settings.dat on the
// disk holds right now (a kill -9 keeps every file write that returned), or, while
// a save has moved it aside and not yet put the new one in its place, its backup,
// as the start reads it then.
lt::settings_pack engine_settings_on_disk(const std::string& path) {
  std::vector<char> buffer;
  lt::bdecode_node root;
  lt::error_code ec;
  for (const std::string& file : {path, pelmo::storage::settings_file::backup_path(path)}) {
    if (pelmo::storage::settings_file::read(file, buffer, root, ec) ==
        pelmo::storage::settings_file::read_result::decoded)
      return pelmo::storage::read_engine_state(root, [](int, const std::string&) {}).settings;
  }
  return lt::settings_pack();
}

// Four clients each raise their own setting as fast as they are answered. Every
// answer is a crash point: the file must then hold the value just answered (or a
// later one of the same client), never one a save that started earlier put back.
TEST_F(WebApiSettings, EveryAnsweredChangeIsOnDiskWhateverRunsBeside) {
  struct setter {
    const char* name;
    int engine_setting;
    int first;   // above the engine's default, so the file always names it
    int factor;  // engine value per web unit
  };
  const setter setters[] = {
      {"max_dl_rate", sp::download_rate_limit, 100, 1024},
      {"max_ul_rate", sp::upload_rate_limit, 100, 1024},
      {"conns_globally", sp::connections_limit, 300, 1},
      {"max_active_seeds", sp::active_seeds, 10, 1},
  };
  constexpr int changes_each = 60;
  const std::string file = root.file("settings.dat");
  std::atomic<int> lost{0};
  std::vector<std::string> first_losses(std::size(setters));
  std::vector<std::thread> clients;
  for (std::size_t c = 0; c < std::size(setters); ++c) {
    clients.emplace_back([&, c] {
      const setter& s = setters[c];
      for (int v = s.first; v < s.first + changes_each; ++v) {
        const http_response r =
            api("action=setsetting&s=" + std::string(s.name) + "&v=" + std::to_string(v));
        if (r.status != 200) {
          ++lost;
          first_losses[c] = std::string(s.name) + ": status " + std::to_string(r.status) + "; ";
          return;
        }
        const int on_disk = engine_settings_on_disk(file).get_int(s.engine_setting);
        if (on_disk < v * s.factor) {
          ++lost;
          first_losses[c] = std::string(s.name) + " answered " + std::to_string(v) + ", on disk " +
                            std::to_string(on_disk / s.factor) + "; ";
          return;
        }
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(lost.load(), 0) << first_losses[0] << first_losses[1] << first_losses[2]
                            << first_losses[3];

  // And after the last answers: a new store loaded from the file starts with them.
  lt::settings_pack last = engine_settings_on_disk(file);
  for (const setter& s : setters)
    EXPECT_EQ(last.get_int(s.engine_setting), (s.first + changes_each - 1) * s.factor) << s.name;
}

TEST_F(WebApiSettings, BindPortListensAndIsStored) {
  // The program listens on every IPv4 interface; the fixture keeps to loopback.
  EXPECT_EQ(marrowin_webui::options().bind_port_address, "0.0.0.0");
  EXPECT_EQ(webui->bind_port_address(), "127.0.0.1");
  set("&s=bind_port&v=0");
  EXPECT_EQ(settings->get_int("listen_port", -7), 0);
  EXPECT_EQ(ses->get_settings().get_str(sp::listen_interfaces), "127.0.0.1:0");
}

TEST_F(WebApiSettings, AutoLoadFolderAndFlag) {
  pelmo::storage::auto_load& watcher = *autoload;
  const fs::path folder = root.path() / "autoload";
  fs::create_directories(folder);

  auto run = [&](const std::string& action, const std::string& query,
                 const pelmo::serving::permissions_interface& p) {
    webui_reply reply = make_webui_reply();
    EXPECT_TRUE(webui->dispatch_action(action, reply, query.c_str(), &p));
    return reply;
  };
  run("setsetting", "&s=dir_autoload&v=" + folder.string() + "&s=dir_autoload_flag&v=true",
      pelmo::serving::full_permissions);
  EXPECT_EQ(watcher.dir(), folder.string());
  EXPECT_EQ(watcher.interval(), 20);
  nlohmann::json all = run("getsettings", "", pelmo::serving::full_permissions).at("settings");
  EXPECT_EQ(find(all, "dir_autoload").at(2), folder.string());
  EXPECT_EQ(find(all, "dir_autoload_flag").at(2), "true");

  for (const char* off : {"false", "0"}) {
    run("setsetting", "&s=dir_autoload_flag&v=true", pelmo::serving::full_permissions);
    run("setsetting", std::string("&s=dir_autoload_flag&v=") + off,
        pelmo::serving::full_permissions);
    EXPECT_EQ(watcher.interval(), 0) << off;
    all = run("getsettings", "", pelmo::serving::full_permissions).at("settings");
    EXPECT_EQ(find(all, "dir_autoload_flag").at(2), "false") << off;
  }
  // Never the data folder itself, nor a link to it: the torrent files found there
  // are deleted.
  fs::create_directory_symlink(data_dir, root.path() / "data_link");
  for (const fs::path& data : {data_dir, root.path() / "data_link"}) {
    const webui_reply reply =
        run("setsetting", "&s=dir_autoload&v=" + data.string(), pelmo::serving::full_permissions);
    EXPECT_EQ(
        reply.at("messages"),
        nlohmann::json::array(
            {{{"code", 2}, {"message", pelmo::session::autoload_dir_is_data_folder_message}}}))
        << data;
    EXPECT_EQ(watcher.dir(), folder.string()) << data;
  }
  // A folder in it is the user's to fill, as the default one is.
  for (const fs::path& inside : {data_dir / "autoload", root.path() / "data_link" / "new"}) {
    const webui_reply reply =
        run("setsetting", "&s=dir_autoload&v=" + inside.string(), pelmo::serving::full_permissions);
    EXPECT_FALSE(reply.contains("messages")) << inside;
    EXPECT_EQ(watcher.dir(), inside.string());
  }
  run("setsetting", "&s=dir_autoload&v=" + folder.string(), pelmo::serving::full_permissions);
  // A read-only user may not move the folder.
  run("setsetting", "&s=dir_autoload&v=%2Ftmp&s=dir_autoload_flag&v=1",
      pelmo::serving::read_only_permissions);
  EXPECT_EQ(watcher.dir(), folder.string());
  EXPECT_EQ(watcher.interval(), 0);
  all = run("getsettings", "", pelmo::serving::read_only_permissions).at("settings");
  EXPECT_EQ(find(all, "dir_autoload").at(3), nlohmann::json::array({"access", 82}));
}

// A client that saves the settings page as it found it: every value getsettings
// shows is taken back unchanged, without a message, the auto-load folder's default
// inside the data folder too.
TEST_F(WebApiSettings, EveryShownValueIsTakenBackUnchanged) {
  pelmo::storage::auto_load& watcher = *autoload;
  auto run = [&](const std::string& action, const std::string& query) {
    webui_reply reply = make_webui_reply();
    EXPECT_TRUE(
        webui->dispatch_action(action, reply, query.c_str(), &pelmo::serving::full_permissions));
    return reply;
  };
  fs::create_directories(data_dir / "autoload");
  watcher.set_dir((data_dir / "autoload").string());
  const nlohmann::json before = run("getsettings", "").at("settings");
  ASSERT_EQ(find(before, "dir_autoload").at(2), (data_dir / "autoload").string());
  std::string pairs;
  for (const auto& entry : before) {
    pairs += "&s=" + pelmo::session::percent_encode(entry.at(0).get<std::string>()) +
             "&v=" + pelmo::session::percent_encode(entry.at(2).get<std::string>());
  }
  const webui_reply reply = run("setsetting", pairs);
  EXPECT_FALSE(reply.contains("messages")) << reply.dump();
  const nlohmann::json after = run("getsettings", "").at("settings");
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(after[i], before[i]);
  EXPECT_EQ(watcher.dir(), (data_dir / "autoload").string());
}

TEST_F(WebApiSettings, ListDirsReportsTheFolderAndItsFreeSpace) {
  const fs::path folder = root.path() / "dl";
  fs::create_directories(folder);
  settings->set_str("save_path", folder.string());
  const nlohmann::json reply = json_of(api("action=list-dirs", "viewer"));
  const nlohmann::json dirs = reply.at("download-dirs");
  ASSERT_EQ(dirs.size(), 2u);
  EXPECT_EQ(dirs.at(0), nlohmann::json::array({"path", folder.string()}));
  EXPECT_EQ(dirs.at(1).at(0), "available");

  struct statvfs st {};
  ASSERT_EQ(::statvfs(folder.c_str(), &st), 0);
  const std::int64_t expected =
      static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize) / 1024 / 1024;
  const std::int64_t got = dirs.at(1).at(1).get<std::int64_t>();
  // Other programs may write meanwhile; a few hundred MiB of slack.
  EXPECT_NEAR(static_cast<double>(got), static_cast<double>(expected), 512.0);

  settings->set_str("save_path", (root.path() / "missing").string());
  EXPECT_EQ(json_of(api("action=list-dirs")).at("download-dirs").at(1),
            nlohmann::json::array({"available", 0}));
}

}  // namespace
}  // namespace webui_test

}  // namespace pelmo::webui
