#include "app/analytics_reporting.hpp"

#include <string>

#include <gtest/gtest.h>

#include "telemetry/channel_attribution.hpp"
#include "tests/app/shell_test_support.hpp"

namespace pelmo::app {

// The channel's first-launch report of an installer run goes out while the store
// has not recorded that run; the run is recorded only once the report was delivered,
// so that a lost report is sent again at the next start.
TEST(ChannelFirstLaunch, TheRunIsRememberedOnlyOnceDelivered) {
  static const char* const marker = "channel_first_launch_reported_installer_run_id";
  struct row {
    const char* name;
    const char* stored;  // the marker before
    bool scheduled;      // what the reporter answers
    bool delivered;      // what it tells the completion
    std::size_t reports;
    const char* after;  // the marker after
  };
  const row rows[] = {
      {"delivered", "", true, true, 1, "run-2"},
      {"an earlier run was reported", "run-1", true, true, 1, "run-2"},
      {"not delivered", "", true, false, 1, ""},
      {"not scheduled", "", false, true, 1, ""},
      {"this run was reported", "run-2", true, true, 0, "run-2"},
  };
  pelmo::telemetry::channel_attribution record;
  record.valid = true;
  record.installer_run_id = "run-2";
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    shell_test::store_fixture f;
    f.store.put_string(marker, r.stored);
    shell_test::scoped_reporter slot;
    slot.reporter->metrics_sent = r.scheduled;
    slot.reporter->deliver = r.delivered;
    report_channel_first_launch_once(record, f.store, f.log);
    EXPECT_EQ(slot.reporter->metrics().size(), r.reports);
    EXPECT_EQ(f.store.get_string(marker, ""), r.after);
  }
}

TEST(ChannelFirstLaunch, NothingWithoutAReporter) {
  shell_test::store_fixture f;
  pelmo::telemetry::channel_attribution record;
  record.valid = true;
  record.installer_run_id = "run-2";
  report_channel_first_launch_once(record, f.store, f.log);
  EXPECT_EQ(f.store.get_string("channel_first_launch_reported_installer_run_id", ""), "");
}

}  // namespace pelmo::app
