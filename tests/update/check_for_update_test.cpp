#include "update/check_for_update.hpp"

#include <filesystem>
#include <fstream>

#include "tests/update/update_test_support.hpp"
#include "update/installer_launch.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
constexpr auto deadline = std::chrono::seconds(20);

class ManifestCheck : public updater_fixture {
 protected:
  void check(const json& manifest) {
    auto c = std::make_shared<check_for_update>(services());
    on_network([&] { c->handle_manifest(manifest); });
  }
  void serve_installer(const std::string& version) {
    serve("/update/pelmo_installer.exe",
          signer.sign(recording_installer_script(file("args.txt")), version));
  }
  std::string magnet() const { return "magnet:?xt=urn:btih:" + std::string(40, 'a'); }
};

TEST_F(ManifestCheck, NoUpdate) {
  check(json::object());
  EXPECT_TRUE(host.has("seen "));
  EXPECT_TRUE(host.has("has "));
  EXPECT_EQ(server->request_count(), 0u);
}

TEST_F(ManifestCheck, NewVersionInRolloutDownloadsVerifiesAndAnnounces) {
  serve_installer("1.6.0.6606");
  check({{"update", 1}, {"new_version", "1.6.0.6606"}, {"features", {{"a", 1}}}});
  EXPECT_TRUE(host.has("features {\"a\":1}"));
  ASSERT_TRUE(host.wait_for("ready client 1.6.0.6606", deadline));
  EXPECT_TRUE(sink->contains("HTTP client update to 1.6.0.6606 available"));
  EXPECT_TRUE(sink->contains("Update verified, version=1.6.0.6606"));
  EXPECT_TRUE(fs::exists(file("update.exe")));
  EXPECT_FALSE(fs::exists(file("client.partial")));
  EXPECT_TRUE(staged_installer_matches_pin(dir.path().string(), "update.exe"));
  EXPECT_TRUE(client_module().ready);
  EXPECT_EQ(client_module().busy, 0);
  // The installer was checked apart: the network thread went on meanwhile.
  const auto threads = platform.verify_threads();
  ASSERT_FALSE(threads.empty());
  for (const auto& id : threads) EXPECT_NE(id, network.get_id());
}

TEST_F(ManifestCheck, RolloutAndUpdateFlagDecideTheDownload) {
  struct {
    json manifest;
    bool download;
    const char* line;
  } cases[] = {
      {{{"update", 1}, {"new_version", "1.6.0.6606"}, {"rollout", 0}},
       false,
       "client update skipped by top-level rollout: target=1.6.0.6606, rollout=0"},
      {{{"update", 1}, {"new_version", "1.6.0.6606"}, {"rollout", -5}}, false, "rollout=0"},
      {{{"update", 0}, {"new_version", "1.6.0.6606"}}, false, nullptr},
      {{{"update", 0.0}, {"new_version", "1.6.0.6606"}}, false, nullptr},
      {{{"update", 1}, {"new_version", "1.6.0.6605"}}, false, nullptr},
      {{{"update", false}, {"new_version", "1.6.0.6606"}}, true, nullptr},
      {{{"update", 1}, {"new_version", "1.6.0.6606"}, {"rollout", "50"}}, true, nullptr},
      {{{"update", 1}, {"new_version", "1.6.0.6606"}, {"rollout", 150}}, true, nullptr},
  };
  for (const auto& c : cases) {
    sink->clear();
    check(c.manifest);
    EXPECT_EQ(sink->contains("HTTP client update to"), c.download) << c.manifest.dump();
    if (c.line) {
      EXPECT_TRUE(sink->contains(c.line)) << c.manifest.dump();
    }
    client_module().busy = 0;
  }
}

TEST_F(ManifestCheck, OutOfRolloutInstallation) {
  auto far = std::make_shared<recording_reporter>(std::string(40, 'f'));
  set_current_analytics_reporter(far);
  check({{"update", 1}, {"new_version", "1.6.0.6606"}, {"rollout", 50}});
  EXPECT_FALSE(sink->contains("HTTP client update to"));
  EXPECT_TRUE(sink->contains("client update skipped by top-level rollout"));
}

TEST_F(ManifestCheck, CauDownloadsBothAndAsksOnce) {
  serve_installer("1.6.0.6606");
  serve("/offers/sibling.exe", signer.sign("offers", "2.0.0.1"));
  prompt_answer = prompt_yes;
  check({{"update", 1}, {"new_version", "1.6.0.6606"}, {"cau_rollout", 100}});
  ASSERT_TRUE(host.wait_for("ready client 1.6.0.6606 prompt", deadline));
  ASSERT_TRUE(host.wait_for("ready cau_offers 2.0.0.1 prompt", deadline));
  reporter->wait_for_events(2);
  const auto events = reporter->event_lines();
  EXPECT_NE(
      std::find(events.begin(), events.end(), "cau " + analytics_action_prefix() + ".cau.download"),
      events.end());
  EXPECT_NE(
      std::find(events.begin(), events.end(), "cau " + analytics_action_prefix() + ".cau.accepted"),
      events.end());
  std::lock_guard<std::mutex> l(prompt_mutex);
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0], "A new update is available. Would you like to install now?");
}

TEST_F(ManifestCheck, CauQuietRules) {
  struct {
    const char* last_version;
    std::int64_t last_time;
    bool cau;
  } cases[] = {
      {"", 0, true},
      {"1.6.0.6606", 0, false},                    // same version as last time
      {"1.6.0.6000", 1'800'000'000 - 100, false},  // within 90 days
      {"1.6.0.6000", 1'800'000'000 - 7776000, true},
  };
  for (const auto& c : cases) {
    settings.set_str("last_cau_version", c.last_version);
    settings.set_int("last_cau_time", c.last_time);
    reporter->clear();
    check({{"update", 1}, {"new_version", "1.6.0.6606"}, {"cau_rollout", -1}});
    const auto events = reporter->event_lines();
    EXPECT_EQ(!events.empty(), c.cau) << c.last_version << " " << c.last_time;
    client_module().busy = 0;
    cau_offers_module().busy = 0;
  }
}

TEST_F(ManifestCheck, P2pUpdateStartKeepStop) {
  const json p2p = {
      {"enabled", true}, {"magnet_uri", magnet()}, {"rollout", 100}, {"webseed_delay_seconds", 7}};
  check({{"update", 1}, {"new_version", "1.6.0.6606"}, {"p2p_update", p2p}});
  EXPECT_TRUE(host.has("start 1.6.0.6606 100 7"));
  EXPECT_TRUE(
      sink->contains("bg_update owns this update; skipping HTTP client update for 1.6.0.6606"));
  EXPECT_FALSE(sink->contains("HTTP client update to"));

  host.active = true;
  json zero = p2p;
  zero["rollout"] = 0;
  check({{"update", 1}, {"new_version", "1.6.0.6606"}, {"p2p_update", zero}});
  EXPECT_TRUE(sink->contains(
      "bg_update continues existing task despite current rollout miss: target=1.6.0.6606"));
  EXPECT_FALSE(host.has("stop 1.6.0.6606 not_configured"));

  check({{"update", 1}, {"new_version", "1.6.0.6606"}});
  EXPECT_TRUE(host.has("stop 1.6.0.6606 not_configured"));

  check({{"update", 1}, {"new_version", "1.6.0.6606"}, {"cau_rollout", 100}, {"p2p_update", p2p}});
  EXPECT_TRUE(host.has("stop 1.6.0.6606 cau_priority"));
}

TEST_F(ManifestCheck, ModulesWalk) {
  serve("/cau.exe", signer.sign("offers", "3.0.0.1"));
  check({{"modules",
          {{"cau_offers", {{"v", "3.0.0.1"}, {"url", url("/cau.exe")}}},
           {"client", {{"v", "1.6.0.6606"}}},
           {"helper", {{"v", ""}}}}}});
  ASSERT_TRUE(host.wait_for("ready cau_offers 3.0.0.1", deadline));
  EXPECT_TRUE(sink->contains("module client skipped by top-level rollout: target=1.6.0.6606"));
  EXPECT_TRUE(fs::exists(file("web_cau.exe")));
  // Not newer than what is now downloaded: no second download.
  const auto before = server->request_count();
  check({{"modules", {{"cau_offers", {{"v", "3.0.0.1"}, {"url", url("/cau.exe")}}}}}});
  EXPECT_EQ(server->request_count(), before);
}

TEST_F(ManifestCheck, RejectedDownloadsLeaveNothing) {
  struct {
    std::string body;
    const char* line;
  } cases[] = {
      {"#!/bin/sh\nexit 0\n", "authenticode_no_signature"},
      {signer.sign("x", "1.6.0.6606", update_signer::kind::other_name),
       "Failed to verify signer's name for update, was \"Other Corp\""},
      {signer.sign("x", "1.6.0.6605"),
       "Downloaded update is not newer than the installed "
       "version, 1.6.0.6605 <= 1.6.0.6605"},
  };
  for (const auto& c : cases) {
    sink->clear();
    serve("/update/pelmo_installer.exe", c.body);
    check({{"update", 1}, {"new_version", "1.6.0.6606"}});
    ASSERT_TRUE(sink->wait_for(c.line, deadline)) << c.line;
    for (int i = 0; i < 500 && client_module().busy; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(client_module().busy, 0);
    EXPECT_FALSE(fs::exists(file("update.exe")));
    EXPECT_FALSE(fs::exists(file("client.partial")));
  }
}

TEST_F(ManifestCheck, TransportEndToEndWithMalformedAndMissingManifests) {
  start_update_check(services());
  ASSERT_TRUE(sink->wait_for("on_update_reply - status code: 404", deadline));
  serve("/update/pelmo_update.json", "{not json");
  start_update_check(services());
  ASSERT_TRUE(sink->wait_for("Exception processing reply:", deadline));

  serve_installer("1.6.0.6606");
  serve("/update/pelmo_update.json", json{{"update", 1}, {"new_version", "1.6.0.6606"}}.dump());
  start_update_check(services());
  ASSERT_TRUE(host.wait_for("ready client 1.6.0.6606", deadline));
  const auto requests = server->requests();
  EXPECT_EQ(requests.back().header("User-Agent").value_or(""), "marrowin_web/user-agent");

  // The staged installer starts with its arguments, detached.
  installer_launch_context launch;
  launch.work_dir = dir.path().string();
  launch.update_platform = &platform;
  launch.log = log;
  ASSERT_TRUE(launch_pending_update(launch, false, false));
  std::string text;
  for (int i = 0; i < 1000; ++i) {
    std::ifstream in(file("args.txt"));
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (all.find("1.6.0.6605\n") != std::string::npos) {
      text = all;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(text, file("run/update.exe") + "\n/S\n/OLDVERSION\n=\n1.6.0.6605\n");
}

}  // namespace
