/*
 * Checks how a webui_entry_metric record becomes a flat JSON object, how it is posted, and how the
 * Linux platform's browser launches become navigation metrics. The table test fixes the action
 * string as "webui_entry.v1.pelmo.<stage>.<result>". It also fixes that schema_version and product
 * are always present and that optional fields appear only when set. Stage and result numbers
 * without a name come out as "unknown". Posting reaches only a reporter installed by
 * shell_test::scoped_reporter. The last test connects linux_platform's launch observer to
 * report_browser_navigation and checks the two metrics a failed remote launch yields.
 */
#include "app/webui_entry_metric.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "app/webui_entry_policy.hpp"
#include "app/webui_opener.hpp"
#include "platform/linux_platform.hpp"
#include "tests/app/shell_test_support.hpp"

namespace pelmo::app {

namespace {

using json = nlohmann::json;

// One table row: a label streamed on failure, the record to convert and the whole JSON object it
// must produce.
struct metric_case {
  const char* name;
  webui_entry_metric metric;
  json expected;
};

TEST(WebuiEntryMetric, JsonTable) {
  webui_entry_metric probe_failed;
  probe_failed.stage = webui_entry_stage::remote_probe;
  probe_failed.result = webui_entry_result::failed;
  probe_failed.entry_mode = "target_domain_v1";
  probe_failed.failure_reason = "http_error";
  probe_failed.http_status = 404;

  webui_entry_metric from_cache;
  from_cache.stage = webui_entry_stage::decision;
  from_cache.result = webui_entry_result::current;
  from_cache.entry_mode = "current_domain";
  from_cache.source = "cache";

  webui_entry_metric unknown;
  // Stage 7 has no name here, so the expected stage and action segment are "unknown". Result 0
  // reads as "attempt".
  unknown.stage = 7;
  unknown.result = 0;

  webui_entry_metric navigation;
  navigation.stage = webui_entry_stage::local_fallback;
  // Result 9 has no name and becomes "unknown", while the stage still maps to "local_fallback".
  navigation.result = 9;
  navigation.surface = "embedded";
  navigation.error_code = 110;

  // Rows leave the unset optional fields out of their expected objects. Because the whole objects
  // are compared, any extra key such as an empty source or http_status fails the row.
  const metric_case cases[] = {
      {"probe failed",
       probe_failed,
       {{"action", "webui_entry.v1.pelmo.remote_probe.failed"},
        {"schema_version", 1},
        {"product", "pelmo"},
        {"stage", "remote_probe"},
        {"result", "failed"},
        {"entry_mode", "target_domain_v1"},
        {"failure_reason", "http_error"},
        {"http_status", 404}}},
      {"from cache",
       from_cache,
       {{"action", "webui_entry.v1.pelmo.decision.current"},
        {"schema_version", 1},
        {"product", "pelmo"},
        {"stage", "decision"},
        {"result", "current"},
        {"entry_mode", "current_domain"},
        {"source", "cache"}}},
      {"unknown stage",
       unknown,
       {{"action", "webui_entry.v1.pelmo.unknown.attempt"},
        {"schema_version", 1},
        {"product", "pelmo"},
        {"stage", "unknown"},
        {"result", "attempt"}}},
      {"unknown result",
       navigation,
       {{"action", "webui_entry.v1.pelmo.local_fallback.unknown"},
        {"schema_version", 1},
        {"product", "pelmo"},
        {"stage", "local_fallback"},
        {"result", "unknown"},
        {"surface", "embedded"},
        {"error_code", 110}}},
  };
  // Comparing JSON values checks every key and value at once, and the row label identifies which
  // case failed.
  for (const auto& c : cases)
    EXPECT_EQ(make_webui_entry_metric_json(c.metric), c.expected) << c.name;
}

TEST(WebuiEntryMetric, GoesThroughTheReporterSlotOnly) {
  webui_entry_metric metric;
  metric.stage = webui_entry_stage::navigation;
  post_webui_entry_metric(metric);  // no reporter: nothing, no failure
  // From here to the end of the scope a recording reporter is installed. The post made before it
  // must leave nothing in the recorder.
  shell_test::scoped_reporter slot;
  post_webui_entry_metric(metric);
  ASSERT_EQ(slot.reporter->metric_actions(),
            std::vector<std::string>{"webui_entry.v1.pelmo.navigation.attempt"});
  // Besides its action string, the metric goes out under a fixed numeric id, which is checked here
  // as well.
  EXPECT_EQ(slot.reporter->metric_ids(), std::vector<int>{4104});
}

// What the program wires as the platform's launch observer: an "xdg-open"
// stand-in that fails makes the remote entry's launch an attempt and then a
// failed navigation; the local entry's launch sends no metric.
TEST(WebuiEntryMetric, BrowserLaunchesOfTheRemoteEntryAreNavigations) {
  // The fixture folder holds a fake opener script that exits with status 5, so every launch made
  // through it fails.
  shell_test::store_fixture f;
  const std::string opener = f.folder.file("xdg-open");
  std::ofstream(opener) << "#!/bin/sh\nexit 5\n";
  ::chmod(opener.c_str(), 0755);
  shell_test::scoped_reporter slot;
  // The remote URL below lies under the first of these origins. The loopback URL matches neither.
  const webui_sites sites{"https://ui.pelmora.example", "https://pelmora.example"};
  const std::string remote = "https://ui.pelmora.example/app/gui/index.html?v=1";
  // Set only when the remote URL's launch reports failure. Launch results arrive through the
  // observer, so the test waits on this with a deadline rather than assuming open_url has
  // finished.
  std::promise<void> remote_failed;
  {
    pelmo::platform::linux_platform platform(pelmo::platform::linux_platform_options{
        "", "zenity", std::chrono::minutes(5), opener,
        [](const std::vector<std::string>&) { return true; }, f.folder.file("launch")});
    platform.set_launch_observer([&](const std::string& url, bool failed) {
      report_browser_navigation(sites, url, failed);
      if (failed && url == remote) remote_failed.set_value();
    });
    // The loopback URL is launched first and fails like the other. The count of two below shows it
    // produced no metric.
    platform.open_url("u", "p", "http://127.0.0.1:1/gui/index.html?v=1", "", f.log, false, false);
    platform.open_url("u", "p", remote, "", f.log, false, false);
    ASSERT_EQ(remote_failed.get_future().wait_for(std::chrono::seconds(30)),
              std::future_status::ready);
  }  // every launch answered or given up
  const auto metrics = slot.reporter->metric_objects();
  // Exactly the attempt and the failure of the remote launch. A metric from the loopback launch
  // would raise the count.
  ASSERT_EQ(metrics.size(), 2u);
  // Fields both navigation metrics share. The entry mode and the "external" surface come from
  // launching a URL of the remote site.
  const json common = {{"schema_version", 1},
                       {"product", "pelmo"},
                       {"stage", "navigation"},
                       {"entry_mode", "target_domain_v1"},
                       {"surface", "external"}};
  json attempt = common;
  attempt["action"] = "webui_entry.v1.pelmo.navigation.attempt";
  attempt["result"] = "attempt";
  json failed = common;
  failed["action"] = "webui_entry.v1.pelmo.navigation.failed";
  failed["result"] = "failed";
  // Only the failed record carries a reason, and a failed launch maps to "shell_execute_failed".
  failed["failure_reason"] = "shell_execute_failed";
  EXPECT_EQ(metrics[0], attempt);
  EXPECT_EQ(metrics[1], failed);
}

}  // namespace

}  // namespace pelmo::app
