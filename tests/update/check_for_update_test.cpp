/*
 * Tests for the update check: how a manifest reply becomes a plan, and what then happens to the
 * host, the HTTP server and the staged files. plan_update is tested as a pure table of manifest
 * plus state in, plan summary out. The ManifestCheck fixture runs
 * check_for_update::handle_manifest on the network thread and blocks until its completion callback
 * fires. After that, the tests inspect the lines the host recorded, the log sink, the served
 * requests and the work folder. The last test drives the whole HTTP path and then launches the
 * staged installer.
 */
#include "update/check_for_update.hpp"

#include <filesystem>
#include <fstream>

#include "tests/update/update_test_support.hpp"
#include "update/install_prompt.hpp"
#include "update/installer_launch.hpp"

namespace pelmo::update {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
// Every wait in these tests is bounded by this deadline, so a hang becomes a failure instead of a
// stuck run.
constexpr auto deadline = std::chrono::seconds(20);

class ManifestCheck : public updater_fixture {
 protected:
  // Handles `manifest` as a reply and waits until it was.
  void check(const json& manifest) {
    // A new check_for_update is made per call. The promise is set by the completion callback,
    // which runs on the network thread.
    auto c = std::make_shared<check_for_update>(services());
    std::promise<void> handled;
    on_network([&] { c->handle_manifest(manifest, [&] { handled.set_value(); }); });
    // Because this ASSERT is inside a helper, a timeout only returns from check. The calling test
    // goes on and fails on its next expectation.
    ASSERT_EQ(handled.get_future().wait_for(deadline), std::future_status::ready);
  }
  void serve_installer(const std::string& version) {
    // Serves a signed script that records its own arguments to args.txt. The last test reads that
    // file to see how the installer was started.
    serve("/update/pelmo_installer.exe",
          signer.sign(recording_installer_script(file("args.txt")), version));
  }
  std::string magnet() const { return "magnet:?xt=urn:btih:" + std::string(40, 'a'); }
};

// An empty manifest still reports "seen" and "has" to the host, but makes no HTTP request.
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
  // The installers were read and checked apart: the network thread went on meanwhile.
  for (const auto& threads : {platform.verify_threads(), platform.version_threads()}) {
    ASSERT_FALSE(threads.empty());
    for (const auto& id : threads) EXPECT_NE(id, network.get_id());
  }
}

// With cau_rollout 100 and a "yes" answer, both the client installer and the offers are
// downloaded. The user is asked only once, and both the download and the acceptance are reported
// as events.
TEST_F(ManifestCheck, CauDownloadsBothAndAsksOnce) {
  serve_installer("1.6.0.6606");
  serve("/offers/sibling.exe", signer.sign("offers", "2.0.0.1"));
  prompt_answer = install_answer::yes;
  check({{"update", 1}, {"new_version", "1.6.0.6606"}, {"cau_rollout", 100}});
  ASSERT_TRUE(host.wait_for("ready client 1.6.0.6606 prompt", deadline));
  ASSERT_TRUE(host.wait_for("ready cau_offers 2.0.0.1 prompt", deadline));
  reporter->wait_for_events(2);
  const auto events = reporter->event_lines();
  EXPECT_NE(std::find(events.begin(), events.end(),
                      "cau " + pelmo::telemetry::analytics_action_prefix() + ".cau.download"),
            events.end());
  EXPECT_NE(std::find(events.begin(), events.end(),
                      "cau " + pelmo::telemetry::analytics_action_prefix() + ".cau.accepted"),
            events.end());
  // The prompt list is written from another thread, so it is read under the fixture's mutex.
  std::lock_guard<std::mutex> l(prompt_mutex);
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0], "A new update is available. Would you like to install now?");
}

// The decision alone: manifest and state in, plan out.
TEST(PlanUpdate, Table) {
  // Each update_state built here is made at this fixed clock value, so the 90-day limit below is
  // exact.
  const std::int64_t now = 1'800'000'000;
  const auto state = [&](bool active = false, const char* last_cau_version = "",
                         std::int64_t last_cau_time = 0, const std::string& id = in_rollout_id) {
    update_state s;
    s.local_id = id;
    s.now = now;
    s.bg_task_active = active;
    s.last_cau_version = last_cau_version;
    s.last_cau_time = last_cau_time;
    return s;
  };
  const std::string far_id(40, 'f');
  const std::string magnet = "magnet:?xt=urn:btih:" + std::string(40, 'a');
  const json p2p = {
      {"enabled", true}, {"magnet_uri", magnet}, {"rollout", 100}, {"webseed_delay_seconds", 7}};
  json p2p_miss = p2p;
  p2p_miss["rollout"] = 0;
  const json update = {{"update", 1}, {"new_version", "1.6.0.6606"}};
  const auto with = [&](json m, const char* key, json value) {
    m[key] = std::move(value);
    return m;
  };
  update_state downloaded = state();
  downloaded.file_versions["web_cau.exe"] = "3.0.0.1";
  const json modules = {{"modules",
                         {{"cau_offers", {{"v", "3.0.0.1"}, {"url", "https://x/cau.exe"}}},
                          {"client", {{"v", "1.6.0.6606"}}},
                          {"helper", {{"v", ""}}}}}};
  // The plan in short: what is downloaded, stopped, started and owned.
  const auto shown = [](const update_plan& p) {
    std::string out = "rollout " + std::to_string(p.rollout);
    if (p.http_client) out += ", http";
    if (p.cau) out += ", cau";
    for (const auto& reason : p.stop_bg_reasons) out += ", stop " + reason;
    if (p.start_bg) out += ", start";
    if (p.bg_owns) out += ", bg owns";
    for (const auto& m : p.modules) out += ", module " + m.first;
    return out;
  };
  const struct {
    json manifest;
    update_state state;
    const char* plan;
  } cases[] = {
      {json::object(), state(), "rollout 100"},
      {json::array(), state(), "rollout 100"},
      {update, state(), "rollout 100, http"},
      {with(update, "rollout", 0), state(), "rollout 0"},
      {with(update, "rollout", -5), state(), "rollout 0"},
      {with(update, "rollout", 150), state(), "rollout 100, http"},
      {with(update, "rollout", "50"), state(), "rollout 100, http"},
      {with(update, "rollout", 50), state(false, "", 0, far_id), "rollout 50"},
      {with(update, "update", 0), state(), "rollout 100"},
      {with(update, "update", 0.0), state(), "rollout 100"},
      {with(update, "update", false), state(), "rollout 100, http"},
      {with(update, "new_version", "1.6.0.6605"), state(), "rollout 100"},
      {with(update, "cau_rollout", 100), state(), "rollout 100, http, cau"},
      // The same version as the last prompt, or one within 90 days: no prompt.
      {with(update, "cau_rollout", 100), state(false, "1.6.0.6606"), "rollout 100, http"},
      {with(update, "cau_rollout", 100), state(false, "1.6.0.6000", now - 100),
       "rollout 100, http"},
      {with(update, "cau_rollout", 100), state(false, "1.6.0.6000", now - 7776000),
       "rollout 100, http, cau"},
      {with(update, "p2p_update", p2p), state(), "rollout 100, start, bg owns"},
      // A task keeps going out of the rollout, ends without a configuration.
      {with(update, "p2p_update", p2p_miss), state(true), "rollout 100, bg owns"},
      {update, state(true), "rollout 100, http, stop not_configured"},
      {with(with(update, "cau_rollout", 100), "p2p_update", p2p), state(true),
       "rollout 100, http, cau, stop cau_priority"},
      // The client module waits for the rollout; a module downloaded already is not again.
      {modules, state(), "rollout 100, module cau_offers"},
      {modules, downloaded, "rollout 100"},
  };
  // The third argument is nullptr in every case here.
  for (const auto& c : cases)
    EXPECT_EQ(shown(plan_update(c.manifest, c.state, nullptr)), c.plan) << c.manifest.dump();
  // The start request carries the manifest's version, magnet and webseed delay. Only the summary
  // string was checked above.
  const update_plan started = plan_update(with(update, "p2p_update", p2p), state(), nullptr);
  ASSERT_TRUE(started.start_bg);
  EXPECT_EQ(started.start_bg->version, "1.6.0.6606");
  EXPECT_EQ(started.start_bg->magnet_uri, magnet);
  EXPECT_EQ(started.start_bg->webseed_delay_seconds, 7);
  EXPECT_EQ(plan_update(modules, state(), nullptr).modules.at(0).second, "https://x/cau.exe");
  // A value of the wrong type drops the reply.
  EXPECT_THROW(plan_update(with(update, "new_version", 5), state(), nullptr), std::exception);
  EXPECT_THROW(plan_update(with(update, "cau_rollout", "x"), state(), nullptr), std::exception);
}

// The host hears of the plan: a start, a task kept, a stop.
TEST_F(ManifestCheck, P2pUpdateStartKeepStop) {
  const json p2p = {
      {"enabled", true}, {"magnet_uri", magnet()}, {"rollout", 100}, {"webseed_delay_seconds", 7}};
  check({{"update", 1}, {"new_version", "1.6.0.6606"}, {"p2p_update", p2p}});
  // A p2p start hands the task to the host and fetches nothing over HTTP.
  EXPECT_TRUE(host.has("start 1.6.0.6606 100 7"));
  EXPECT_EQ(server->request_count(), 0u);
  // Marking the host as having an active task makes later replies decide between keeping it and
  // stopping it.
  host.active = true;
  check({{"update", 1}, {"new_version", "1.6.0.6606"}});
  EXPECT_TRUE(host.has("stop 1.6.0.6606 not_configured"));
  check({{"update", 1}, {"new_version", "1.6.0.6606"}, {"cau_rollout", 100}, {"p2p_update", p2p}});
  EXPECT_TRUE(host.has("stop 1.6.0.6606 cau_priority"));
}

// A module entry with a URL is downloaded and staged as web_cau.exe. The client entry waits for
// the top-level rollout.
TEST_F(ManifestCheck, ModulesWalk) {
  serve("/cau.exe", signer.sign("offers", "3.0.0.1"));
  check({{"modules",
          {{"cau_offers", {{"v", "3.0.0.1"}, {"url", url("/cau.exe")}}},
           {"client", {{"v", "1.6.0.6606"}}},
           {"helper", {{"v", ""}}}}}});
  ASSERT_TRUE(host.wait_for("ready cau_offers 3.0.0.1", deadline));
  // The client module waits for the top-level rollout: only the offers were fetched.
  for (const recorded_request& r : server->requests()) EXPECT_EQ(r.target, "/cau.exe");
  EXPECT_TRUE(fs::exists(file("web_cau.exe")));
  // Not newer than what is now downloaded: no second download.
  const auto before = server->request_count();
  // The same version a second time is not newer than the staged web_cau.exe, so the request count
  // stays the same.
  check({{"modules", {{"cau_offers", {{"v", "3.0.0.1"}, {"url", url("/cau.exe")}}}}}});
  EXPECT_EQ(server->request_count(), before);
}

// Three rejected bodies: an unsigned script, a signature under another name, and a version equal
// to the installed 1.6.0.6605. Each must log its reason and leave neither the staged nor the
// partial file behind.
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
    // The sink is cleared so each wait matches this case's line and not a line from the one
    // before.
    sink->clear();
    serve("/update/pelmo_installer.exe", c.body);
    check({{"update", 1}, {"new_version", "1.6.0.6606"}});
    ASSERT_TRUE(sink->wait_for(c.line, deadline)) << c.line;
    // The worker may still be finishing after the log line appears, so this polls for up to 500 ×
    // 10 ms = 5 s for busy to reach 0.
    for (int i = 0; i < 500 && client_module().busy; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(client_module().busy, 0);
    EXPECT_FALSE(fs::exists(file("update.exe")));
    EXPECT_FALSE(fs::exists(file("client.partial")));
  }
}

TEST_F(ManifestCheck, TransportEndToEndWithMalformedAndMissingManifests) {
  // Nothing is served yet, so the manifest request gets 404.
  start_update_check(services());
  ASSERT_TRUE(sink->wait_for("on_update_reply - status code: 404", deadline));
  serve("/update/pelmo_update.json", "{not json");
  // Malformed JSON is caught and logged instead of ending the check.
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
  // The context has no spawn or run_and_wait set, so the real launcher starts the process. The
  // test must then wait for the file it writes.
  ASSERT_TRUE(launch_pending_update(launch, false, false));
  std::string text;
  // The installer runs detached, so this polls for up to 10 s until args.txt holds the old-version
  // line.
  for (int i = 0; i < 1000; ++i) {
    std::ifstream in(file("args.txt"));
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (all.find("1.6.0.6605\n") != std::string::npos) {
      text = all;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The process started is the private copy under run/, called with /S /OLDVERSION = and the
  // installed version.
  EXPECT_EQ(text, file("run/update.exe") + "\n/S\n/OLDVERSION\n=\n1.6.0.6605\n");
}

}  // namespace

}  // namespace pelmo::update
