// The background update as a hidden torrent, with the real host: downloaded from
// a loopback seeder or from web seeds after the delay, verified, staged as
// "update.exe", kept seeding and hidden, restored after a restart, and its
// reports sent once.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "engine/torrent_id.hpp"
#include "tests/support/host_fixture.hpp"
#include "tests/support/host_parts.hpp"
#include "tests/support/local_http_server.hpp"
#include "tests/support/loopback_swarm.hpp"
#include "tests/support/recording_reporter.hpp"
#include "tests/support/update_signing.hpp"
#include "update/installer_launch.hpp"
#include "update/linux_update_platform.hpp"
#include "update/signed_file.hpp"

namespace pelmo::host {

namespace {

namespace fs = std::filesystem;
constexpr auto deadline = std::chrono::seconds(60);

// Answers ranged GETs of one file, as a web seed.
scripted_answer serve_range(const std::string& content, const recorded_request& r) {
  auto range = r.header("Range");
  if (!range) return scripted_answer::reply(200, content);
  std::size_t first = 0, last = 0;
  if (std::sscanf(range->c_str(), "bytes=%zu-%zu", &first, &last) != 2 || last >= content.size())
    return scripted_answer::reply(416, "");
  return scripted_answer::reply(
      206, content.substr(first, last - first + 1),
      {{"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                             std::to_string(content.size())}});
}

// The platform, noting the threads its checks run on; a signature check can be
// held until the host it names is stopping.
class noting_platform : public pelmo::update::linux_update_platform {
 public:
  using pelmo::update::linux_update_platform::linux_update_platform;
  bool verify_signature(const std::string& path, spdlog::logger& log,
                        std::string& reason) override {
    note();
    if (web_session* host = hold.load()) {
      entered = true;
      const auto until = std::chrono::steady_clock::now() + deadline;
      while (!parts(*host).stopping() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pelmo::update::linux_update_platform::verify_signature(path, log, reason);
  }
  std::string file_version(const std::string& path) override {
    note();
    return pelmo::update::linux_update_platform::file_version(path);
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard<std::mutex> l(m_mutex);
    return m_threads;
  }
  std::atomic<web_session*> hold{nullptr};
  std::atomic<bool> entered{false};

 private:
  void note() {
    std::lock_guard<std::mutex> l(m_mutex);
    m_threads.push_back(std::this_thread::get_id());
  }
  std::mutex m_mutex;
  std::vector<std::thread::id> m_threads;
};

std::thread::id network_thread_of(web_session& host) {
  std::promise<std::thread::id> id;
  boost::asio::post(host.network_context(), [&] { id.set_value(std::this_thread::get_id()); });
  return id.get_future().get();
}

class BgUpdate : public ::testing::Test {
 protected:
  // The host goes first: work it left apart may still use the platform.
  ~BgUpdate() override { f.reset(); }
  BgUpdate() {
    fs::create_directories(seed_dir);
    signer.write((seed_dir / "pelmo_installer.exe").string(),
                 recording_installer_script(f.root().file("args.txt")), "1.6.0.6606");
    torrent = loopback::make_torrent(seed_dir / "pelmo_installer.exe",
                                     f.root().path() / "update.torrent", 16384);
    f.set_update_platform(&platform);
  }

  std::string magnet(const std::string& web_seed = "") const {
    std::string m = "magnet:?xt=urn:btih:" + pelmo::engine::info_hash_hex(torrent.id);
    if (!web_seed.empty()) m += "&ws=" + web_seed;
    return m;
  }
  std::string state() { return f.host().settings().get_str("bg_task_state", ""); }
  std::string file_content() {
    std::ifstream in(seed_dir / "pelmo_installer.exe", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Connects the hidden torrent to `seeder` once it exists and pumps until the
  // task is "ready".
  bool download_until_ready(web_session& host, lt::session& seeder) {
    bool connected = false;
    return f.pump_until(deadline, [&] {
      auto h = parts(host).session().find_torrent(torrent.id);
      if (h.is_valid() && !connected) {
        loopback::connect(h, seeder);
        connected = true;
      }
      std::vector<lt::alert*> drop;
      seeder.pop_alerts(&drop);
      return state() == "ready";
    });
  }
  bool has_action(const std::string& suffix) {
    for (const auto& a : reporter->metric_actions())
      if (a.size() >= suffix.size() &&
          a.compare(a.size() - suffix.size(), suffix.size(), suffix) == 0)
        return true;
    return false;
  }

  host_fixture f;
  update_signer signer{f.root().path().string()};
  noting_platform platform{signer.anchors(), "."};
  loopback::reporter_in_slot reporting;
  std::shared_ptr<loopback::recording_reporter> reporter = reporting.reporter;
  fs::path seed_dir = f.root().path() / "seed";
  loopback::test_torrent torrent;
};

TEST_F(BgUpdate, FromLoopbackSeederToStagedInstallerAndAfterRestart) {
  auto seeder = loopback::make_session();
  auto seeded = seeder->add_torrent(loopback::add_params(torrent, seed_dir));
  web_session& host = f.build();
  pelmo::update::bg_update_request request{"1.6.0.6606", magnet(), 100, -1, false};
  ASSERT_TRUE(parts(host).updates().start_bg_update(request));
  EXPECT_TRUE(parts(host).bg_update().is_hidden_bg_update_torrent(torrent.id));
  ASSERT_TRUE(download_until_ready(host, *seeder));
  EXPECT_TRUE(pelmo::update::staged_installer_matches_pin(f.data_dir(), "update.exe"));
  EXPECT_EQ(pelmo::update::signed_file_version(f.data_dir() + "/update.exe"), "1.6.0.6606");
  // The installer was copied and checked apart from the alert and network threads.
  const auto checks = platform.threads();
  ASSERT_FALSE(checks.empty());
  for (const auto& id : checks) {
    EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_NE(id, network_thread_of(host));
  }
  EXPECT_EQ(host.settings().get_str("bg_install_pending_source", ""), "bg");
  EXPECT_EQ(host.settings().get_str("bg_install_pending_version", ""), "1.6.0.6606");
  EXPECT_GT(host.settings().get_int("bg_task_seed_started_at", 0), 0);
  EXPECT_TRUE(has_action(".web_session.update_bg.download_source.p2p"));
  EXPECT_TRUE(parts(host).updates().has_bg_task_for("1.6.0.6606"));
  EXPECT_FALSE(parts(host).updates().has_bg_task_for(""));
  // A second start for the same version keeps the task.
  EXPECT_TRUE(parts(host).updates().start_bg_update(request));

  // After a restart the task is hidden again and still ready.
  f.reset();
  fs::remove(f.data_dir() + "/update.exe");
  web_session& again = f.build();
  EXPECT_TRUE(parts(again).bg_update().is_hidden_bg_update_torrent(torrent.id));
  // The deleted installer is verified and staged again.
  ASSERT_TRUE(f.pump_until(
      deadline, [&] { return fs::exists(f.data_dir() + "/update.exe") && state() == "ready"; }));
  EXPECT_TRUE(pelmo::update::staged_installer_matches_pin(f.data_dir(), "update.exe"));

  // A newer announced version ends the task with its files; its stored torrent
  // goes first, so that a crash meanwhile does not bring it back without them.
  const fs::path download =
      fs::path(again.settings().get_str("bg_task_save_path", "")) / "pelmo_installer.exe";
  ASSERT_TRUE(fs::exists(download));
  std::vector<char> stored;
  std::error_code ec;
  parts(again).resume().load_resume(torrent.id, stored, ec);
  ASSERT_FALSE(ec);
  parts(again).updates().on_new_version_seen("1.6.0.6607");
  stored.clear();
  parts(again).resume().load_resume(torrent.id, stored, ec);
  EXPECT_TRUE(ec);
  EXPECT_EQ(again.settings().get_str("bg_task_version", ""), "");
  EXPECT_FALSE(parts(again).bg_update().is_bg_update_torrent(torrent.id));
  EXPECT_TRUE(f.pump_until(deadline, [&] { return !fs::exists(download); }));
}

TEST_F(BgUpdate, ShutdownWhileTheInstallerIsCheckedStagesNothing) {
  auto seeder = loopback::make_session();
  seeder->add_torrent(loopback::add_params(torrent, seed_dir));
  web_session& host = f.build();
  platform.hold = &host;
  ASSERT_TRUE(parts(host).updates().start_bg_update({"1.6.0.6606", magnet(), 100, -1, false}));
  bool connected = false;
  ASSERT_TRUE(f.pump_until(deadline, [&] {
    auto h = parts(host).session().find_torrent(torrent.id);
    if (h.is_valid() && !connected) {
      loopback::connect(h, *seeder);
      connected = true;
    }
    std::vector<lt::alert*> drop;
    seeder->pop_alerts(&drop);
    return platform.entered.load();
  }));
  // The check is held until the host stops; the stop waits for it and drops its result.
  f.reset();
  platform.hold = nullptr;
  EXPECT_FALSE(fs::exists(f.data_dir() + "/update.exe"));
  EXPECT_FALSE(fs::exists(f.data_dir() + "/update.exe.incoming"));
  EXPECT_FALSE(has_action(".update_result.failed"));
  // The next run verifies the download again and stages it.
  web_session& again = f.build();
  ASSERT_TRUE(f.pump_until(deadline, [&] { return state() == "ready"; }));
  EXPECT_TRUE(pelmo::update::staged_installer_matches_pin(f.data_dir(), "update.exe"));
  EXPECT_EQ(again.settings().get_str("bg_install_pending_version", ""), "1.6.0.6606");
}

TEST_F(BgUpdate, WebSeedsComeBackAfterTheDelay) {
  const std::string content = file_content();
  local_http_server web([&](const recorded_request& r) { return serve_range(content, r); });
  web_session& host = f.build();
  ASSERT_TRUE(parts(host).updates().start_bg_update(
      {"1.6.0.6606", magnet(web.url("/pelmo_installer.exe")), 100, 1, false}));
  // Without peers the metadata never comes; put it in through the seeder.
  auto seeder = loopback::make_session();
  seeder->add_torrent(loopback::add_params(torrent, seed_dir));
  ASSERT_TRUE(download_until_ready(host, *seeder));
  auto h = parts(host).session().find_torrent(torrent.id);
  // Taken off at the add and back after the delay.
  ASSERT_TRUE(f.pump_until(deadline, [&] { return h.url_seeds().size() == 1; }));
}

TEST_F(BgUpdate, RefusalsAreReportedOnce) {
  web_session& host = f.build();
  EXPECT_FALSE(parts(host).updates().start_bg_update(
      {"1.6.0.6606", "magnet:?xt=urn:btih:abc", 100, 300, false}));
  EXPECT_FALSE(parts(host).updates().start_bg_update(
      {"1.6.0.6606", "magnet:?xt=urn:btih:abc", 100, 300, false}));
  std::size_t failed = 0;
  for (const auto& a : reporter->metric_actions())
    failed += a.find(".update_result.failed") != std::string::npos;
  EXPECT_EQ(failed, 1u);
  EXPECT_EQ(host.settings().get_str("update_result_reported_value", ""),
            "p2p|failed|invalid_magnet_uri|");
  // A version that is no plain four-part number names no folder.
  EXPECT_FALSE(parts(host).updates().start_bg_update({"../../x", magnet(), 100, 300, false}));
  EXPECT_FALSE(fs::exists(f.data_dir() + "/x"));
  // A link naming two torrents: the one hidden would not be the one downloaded.
  const std::string other(40, 'e');
  for (const std::string& two : {magnet() + "&xt=urn:btih:" + other,
                                 "magnet:?xt=urn:btih:" + other + "&" + magnet().substr(8),
                                 magnet() + "&XT=urn:btih:" + other}) {
    EXPECT_FALSE(parts(host).updates().start_bg_update({"1.6.0.6606", two, 100, 300, false}))
        << two;
    EXPECT_TRUE(host.settings().get_str("bg_task_info_hash", "").empty()) << two;
  }
  EXPECT_TRUE(parts(host).session().get_torrents().empty());
}

TEST_F(BgUpdate, PendingInstallReportedAtTheNextStart) {
  web_session& host = f.build();
  reporter->deliver = false;
  host.settings().set_str("bg_install_pending_source", "bg");
  host.settings().set_str("bg_install_pending_version", "1.6.0.6605");
  host.report_pending_bg_install();
  EXPECT_EQ(host.settings().get_str("bg_install_pending_source", ""), "bg");
  reporter->deliver = true;
  host.report_pending_bg_install();
  EXPECT_EQ(host.settings().get_str("bg_install_pending_source", ""), "");
  EXPECT_TRUE(has_action(".web_session.update_bg.update_result.success"));
  EXPECT_EQ(host.settings().get_str("update_result_reported_value", ""), "p2p|success||");
}

}  // namespace

}  // namespace pelmo::host
