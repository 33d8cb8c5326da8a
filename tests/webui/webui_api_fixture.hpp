#pragma once
// A web API on a real stack: a loopback session with its alert dispatcher and
// torrent history (alerts pumped by a background thread), a settings store, the
// user table with three users, a recording host-task handler, an adder that adds
// straight to the session, and an HTTP server on an ephemeral 127.0.0.1 port with
// the web API as its only handler. The data
// folder lies in a temp folder (APPDATA). Test thread only, apart from the pump.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <nlohmann/json.hpp>

#include "engine/alert_dispatcher.hpp"
#include "engine/torrent_id.hpp"
#include "serving/auth.hpp"
#include "serving/http_server.hpp"
#include "storage/auto_load.hpp"
#include "storage/save_settings.hpp"
#include "storage/torrent_history.hpp"
#include "storage/torrent_tags.hpp"
#include "tests/support/chosen_sets_auth.hpp"
#include "tests/support/direct_adder.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/full_except_permissions.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/loopback_swarm.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_base64.hpp"
#include "tests/support/test_log_sink.hpp"
#include "tests/support/user_table.hpp"
#include "webui/external_task_handler.hpp"
#include "webui/marrowin_webui.hpp"

namespace pelmo::webui {

namespace webui_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline bool is_paused(const lt::torrent_handle& h) {
  return static_cast<bool>(h.status().flags & lt::torrent_flags::paused);
}

// Records what the web API hands to the host; the statistics export can write a
// key or throw.
class recording_tasks final : public external_task_handler {
 public:
  bool post_notification(const std::string&, const std::string&, const std::string&,
                         const std::string&, const std::string&, const std::string&,
                         const std::string&, std::string& error) override {
    error = "not here";
    return false;
  }
  void report_add_error(int value) override {
    std::lock_guard<std::mutex> l(m_mutex);
    m_add_errors.push_back(value);
  }
  void report_add_failure(const std::string& reason) override {
    std::lock_guard<std::mutex> l(m_mutex);
    m_add_failures.push_back(reason);
  }
  bool check_registration() override { return false; }
  bool reregister() override { return false; }
  void restart() override {}
  std::string pick_path(int, path_filters) override { return std::string(); }
  listing list_folder(const std::string&, bool, bool) override { return listing(); }
  listing list_volumes() override { return listing(); }
  void report_torrent_removal(const lt::torrent_status& st) override {
    std::lock_guard<std::mutex> l(m_mutex);
    m_removals.push_back(pelmo::engine::torrent_id(st.info_hashes));
  }
  void export_stats(nlohmann::json& stats) override {
    if (throw_on_export) throw std::runtime_error("stats went wrong");
    if (write_stats) stats["total_seeded"] = 7;
  }

  std::vector<int> add_errors() {
    std::lock_guard<std::mutex> l(m_mutex);
    return m_add_errors;
  }
  std::vector<std::string> add_failures() {
    std::lock_guard<std::mutex> l(m_mutex);
    return m_add_failures;
  }
  std::vector<lt::sha1_hash> removals() {
    std::lock_guard<std::mutex> l(m_mutex);
    return m_removals;
  }

  std::atomic<bool> throw_on_export{false};
  std::atomic<bool> write_stats{false};

 private:
  std::mutex m_mutex;
  std::vector<int> m_add_errors;
  std::vector<std::string> m_add_failures;
  std::vector<lt::sha1_hash> m_removals;
};

using loopback::eventually;

class WebApi : public ::testing::Test {
 protected:
  void SetUp() override {
    appdata = std::make_unique<scoped_env>("APPDATA", root.file("appdata").c_str());
    data_dir = root.path() / "appdata" / "Pelmora";
    fs::create_directories(data_dir);

    ses = loopback::make_session();
    dispatcher = std::make_unique<pelmo::engine::alert_dispatcher>(*ses);
    adder = std::make_unique<loopback::direct_adder>(*ses);
    history = std::make_unique<pelmo::storage::torrent_history>(*ses, *dispatcher, *adder);
    settings = std::make_unique<pelmo::storage::save_settings>(*ses, root.file("settings.dat"));
    settings->set_str("save_path", root.file("downloads"));
    // Its settings are never applied: it scans only once a test sets its folder or interval.
    autoload = std::make_unique<pelmo::storage::auto_load>(
        *adder, *settings, pelmo::storage::auto_load::first_scan::after_settings);

    users.set_user("admin", "pw", 0);
    users.set_user("viewer", "pw", 1);
    access.add_user("keeper", "pw", keep_data);

    sink = std::make_shared<test_log_sink>();
    logger = std::make_shared<spdlog::logger>("webui", sink);
    logger->set_level(spdlog::level::trace);
    tasks_in_use = task_handler();
    build_webui([](marrowin_webui::options&) {});

    pump = std::thread([this] { pump_main(); });
    server.add_handler(&current);
    server.start(0, std::nullopt, 4);
    ASSERT_TRUE(server.is_running());
    port = server.ports().front();
  }

  // Builds the web API (again, between two requests of a test) with the options
  // the fixture gives it, as `choose` changes them.
  void build_webui(const std::function<void(marrowin_webui::options&)>& choose) {
    current.set(nullptr);
    webui.reset();
    marrowin_webui::options o;
    o.open_folder = [this](const std::string& folder) {
      std::lock_guard<std::mutex> l(m_mutex);
      opened.push_back(folder);
    };
    o.bind_port_address = "127.0.0.1";
    choose(o);
    webui = std::make_unique<marrowin_webui>(*ses, logger, *settings, *tasks_in_use, *autoload,
                                             *history, *adder, access, server, std::move(o));
    current.set(webui.get());
  }

  // The host-task handler the web API gets; a fixture may hand in its own, built
  // here on the session, and drop it in drop_task_handler() while the session stands.
  virtual external_task_handler* task_handler() { return &tasks; }
  virtual void drop_task_handler() {}

  void TearDown() override {
    server.stop();
    stop_pump = true;
    if (pump.joinable()) pump.join();
    if (history) history->stop();
    current.set(nullptr);
    webui.reset();
    drop_task_handler();
    autoload.reset();
    history.reset();
    adder.reset();
    dispatcher.reset();
    settings.reset();
    ses.reset();
  }

  void pump_main() {
    std::vector<lt::alert*> alerts;
    while (!stop_pump) {
      ses->wait_for_alert(std::chrono::milliseconds(20));
      ses->pop_alerts(&alerts);
      {
        std::lock_guard<std::mutex> l(m_mutex);
        for (const lt::alert* a : alerts) {
          ++m_alert_counts[a->type()];
          if (const auto* added = lt::alert_cast<lt::add_torrent_alert>(a)) {
            if (!added->error && added->handle.is_valid())
              m_added_tags[pelmo::engine::torrent_id(added->handle)] =
                  pelmo::storage::tag_of(added->params.userdata);
          }
        }
      }
      dispatcher->deliver(alerts);
    }
  }

  int alert_count(int type) {
    std::lock_guard<std::mutex> l(m_mutex);
    return m_alert_counts[type];
  }
  // The tag of the torrent's successful add; none before it is seen.
  std::optional<pelmo::storage::torrent_tag> added_tag(const lt::sha1_hash& id) {
    std::lock_guard<std::mutex> l(m_mutex);
    auto it = m_added_tags.find(id);
    if (it == m_added_tags.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> opened_folders() {
    std::lock_guard<std::mutex> l(m_mutex);
    return opened;
  }

  // A torrent over one file (or a folder of `files` files) of random content
  // below root/"content"/name.
  loopback::test_torrent content(const std::string& name, int files = 1) {
    const fs::path base = root.path() / "content" / name;
    if (files == 1) {
      loopback::write_random_file(base, 32 * 1024);
    } else {
      for (int i = 0; i < files; ++i)
        loopback::write_random_file(base / ("part" + std::to_string(i) + ".bin"), 32 * 1024);
    }
    return loopback::make_torrent(base, root.path() / "torrents" / (name + ".torrent"));
  }

  // Adds the torrent with its content complete (a seed) or, with `empty`, into a
  // folder without its data.
  lt::torrent_handle add(const loopback::test_torrent& t, bool empty = false,
                         pelmo::storage::torrent_tag tag = pelmo::storage::torrent_tags::webui) {
    const fs::path save = empty ? root.path() / "empty" : root.path() / "content";
    lt::add_torrent_params p = loopback::add_params(t, save);
    p.userdata = pelmo::storage::client_data_for_tag(tag);
    return ses->add_torrent(std::move(p));
  }

  // Waits until the history holds the torrent in a state `ok` accepts.
  bool history_has(
      const lt::sha1_hash& id, const std::function<bool(const lt::torrent_status&)>& ok =
                                   [](const lt::torrent_status&) { return true; }) {
    return eventually([&] {
      const lt::torrent_status st = history->status_of(id);
      return st.handle.is_valid() && ok(st);
    });
  }

  // Waits until the history holds no record of the torrent. Its handle goes
  // invalid as soon as the engine drops the torrent, before the history hears of
  // the removal, so only the record's own info-hashes tell.
  bool history_lacks(const lt::sha1_hash& id) {
    return eventually([&] { return history->status_of(id).info_hashes == lt::info_hash_t(); });
  }

  http_header_list auth_of(const std::string& user) {
    if (user.empty()) return {};
    return {{"Authorization", "Basic " + base64(user + ":pw")}};
  }
  http_response get(const std::string& target, const std::string& user = "admin") {
    return http_request(port, "GET", target, auth_of(user));
  }
  // An API request with the right token.
  http_response api(const std::string& args, const std::string& user = "admin") {
    return get("/gui/?token=" + users.api_token() + "&" + args, user);
  }
  static nlohmann::json json_of(const http_response& r) { return nlohmann::json::parse(r.body); }
  static std::string hash_args(const std::vector<lt::sha1_hash>& ids) {
    std::string args;
    for (const auto& id : ids) args += "&hash=" + pelmo::engine::info_hash_hex(id);
    return args;
  }

  loopback::temp_folder root;
  std::unique_ptr<scoped_env> appdata;
  fs::path data_dir;
  std::unique_ptr<lt::session> ses;
  std::unique_ptr<pelmo::engine::alert_dispatcher> dispatcher;
  std::unique_ptr<loopback::direct_adder> adder;
  std::unique_ptr<pelmo::storage::torrent_history> history;
  std::unique_ptr<pelmo::storage::save_settings> settings;
  std::unique_ptr<pelmo::storage::auto_load> autoload;
  full_except_permissions keep_data{denied_query::remove_data};
  loopback::user_table users_table;
  pelmo::serving::auth& users = users_table.users;
  // What the web API asks: the table, and users of sets a test chooses.
  loopback::chosen_sets_auth access{users};
  recording_tasks tasks;
  std::shared_ptr<test_log_sink> sink;
  std::shared_ptr<spdlog::logger> logger;
  std::unique_ptr<marrowin_webui> webui;
  external_task_handler* tasks_in_use = nullptr;
  // The server's one handler: hands each request to the web API of the moment.
  class current_webui final : public pelmo::serving::http_handler {
   public:
    void set(marrowin_webui* webui) { m_webui.store(webui); }
    bool handle_http(mg_connection* conn, const mg_request_info* request) override {
      marrowin_webui* webui = m_webui.load();
      return webui != nullptr && webui->handle_http(conn, request);
    }

   private:
    std::atomic<marrowin_webui*> m_webui{nullptr};
  } current;
  pelmo::serving::http_server server;
  int port = 0;

  std::thread pump;
  std::atomic<bool> stop_pump{false};
  std::mutex m_mutex;
  std::map<int, int> m_alert_counts;
  std::map<lt::sha1_hash, pelmo::storage::torrent_tag> m_added_tags;
  std::vector<std::string> opened;
};

}  // namespace webui_test

}  // namespace pelmo::webui
