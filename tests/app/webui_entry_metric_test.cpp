#include "app/webui_entry_metric.hpp"

#include <gtest/gtest.h>

#include "tests/app/shell_test_support.hpp"

namespace {

using json = nlohmann::json;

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
  unknown.stage = 7;
  unknown.result = 0;

  webui_entry_metric navigation;
  navigation.stage = webui_entry_stage::local_fallback;
  navigation.result = 9;
  navigation.surface = "embedded";
  navigation.error_code = 110;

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
  for (const auto& c : cases)
    EXPECT_EQ(make_webui_entry_metric_json(c.metric), c.expected) << c.name;
}

TEST(WebuiEntryMetric, GoesThroughTheReporterSlotOnly) {
  webui_entry_metric metric;
  metric.stage = webui_entry_stage::navigation;
  post_webui_entry_metric(metric);  // no reporter: nothing, no failure
  shell_test::scoped_reporter slot;
  post_webui_entry_metric(metric);
  ASSERT_EQ(slot.reporter->metric_actions(),
            std::vector<std::string>{"webui_entry.v1.pelmo.navigation.attempt"});
  EXPECT_EQ(slot.reporter->metric_ids(), std::vector<int>{4104});
}

}  // namespace
