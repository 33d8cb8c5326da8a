// What the removal of a torrent reports and adds to the stored seeding totals, with
// the real host-task handler and seeding statistics calculator: the figures are
// the ones measured, for a torrent that never seeded and one that seeded for a
// known time.
#include <chrono>
#include <memory>

#include <libtorrent/magnet_uri.hpp>

#include "host/webui_task_handler.hpp"
#include "storage/save_resume.hpp"
#include "telemetry/neo_stats_calculator.hpp"
#include "telemetry/reporter_slot.hpp"
#include "tests/support/idle_platform.hpp"
#include "tests/support/memory_settings.hpp"
#include "tests/support/recording_reporter.hpp"
#include "tests/webui/webui_api_fixture.hpp"

namespace pelmo::webui::webui_test {
namespace {

constexpr std::int64_t seeded_before = 1000;  // seconds, from the resume data
// Bounds what the test itself may add to a measured time.
constexpr std::int64_t slack = 3600;

class WebApiRemovalReport : public WebApi {
 protected:
  void SetUp() override {
    set_current_analytics_reporter(reporter);
    WebApi::SetUp();
  }
  void TearDown() override {
    WebApi::TearDown();
    pelmo::telemetry::set_current_analytics_reporter(nullptr);
  }
  // The handler the host builds, on this fixture's session.
  pelmo::webui::external_task_handler* task_handler() override {
    resume = std::make_unique<pelmo::storage::save_resume>(*ses, task_log, root.file("resume.dat"),
                                                           *dispatcher);
    real_tasks = std::make_unique<pelmo::host::webui_task_handler>(no_desktop, *resume, *stats,
                                                                   task_log, task_log, task_log);
    return real_tasks.get();
  }
  void drop_task_handler() override {
    real_tasks.reset();
    resume.reset();
  }

  loopback::idle_platform no_desktop;
  loopback::memory_settings stored;
  std::shared_ptr<pelmo::telemetry::neo_stats_calculator> stats =
      std::make_shared<pelmo::telemetry::neo_stats_calculator>(stored, 1);
  std::shared_ptr<spdlog::logger> task_log =
      std::make_shared<spdlog::logger>("tasks", std::make_shared<test_log_sink>());
  std::unique_ptr<pelmo::storage::save_resume> resume;
  std::unique_ptr<pelmo::host::webui_task_handler> real_tasks;
  std::shared_ptr<loopback::recording_reporter> reporter =
      std::make_shared<loopback::recording_reporter>();
};

TEST_F(WebApiRemovalReport, ReportAndStoredTotalsCarryTheMeasuredSeedingTime) {
  // Never seeded: a magnet link nobody serves.
  lt::sha1_hash never;
  for (auto& b : never) b = 'n';
  lt::add_torrent_params m =
      lt::parse_magnet_uri("magnet:?xt=urn:btih:" + pelmo::engine::info_hash_hex(never));
  m.save_path = root.file("downloads");
  ses->async_add_torrent(std::move(m));
  // Seeded for a known time: complete data and resume data that says so.
  const loopback::test_torrent t = content("seeded.bin");
  lt::add_torrent_params p = loopback::add_params(t, root.path() / "content");
  p.seeding_time = static_cast<int>(seeded_before);
  p.finished_time = static_cast<int>(seeded_before);
  p.active_time = static_cast<int>(seeded_before);
  ses->async_add_torrent(std::move(p));
  ASSERT_TRUE(history_has(never));
  ASSERT_TRUE(eventually([&] {
    ses->post_torrent_updates();
    const lt::torrent_status st = history->status_of(t.id);
    return st.is_finished && st.seeding_duration.count() >= seeded_before;
  }));

  api("action=remove" + hash_args({never}));
  api("action=remove" + hash_args({t.id}));
  const auto events = reporter->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].object["seeding_period"], 0);
  const std::int64_t seeded = events[1].object["seeding_period"].get<std::int64_t>();
  EXPECT_GE(seeded, seeded_before);
  EXPECT_LT(seeded, seeded_before + slack);

  EXPECT_EQ(stored.get_int("count_deleted_torrents", -1), 2);
  EXPECT_EQ(stored.get_int("count_seeding_torrents", -1), 1);
  const std::int64_t total = stored.get_int("total_deleted_seeding_torrents_time", -1);
  EXPECT_GE(total, seeded_before);
  EXPECT_LT(total, seeded_before + slack);
}

}  // namespace
}  // namespace pelmo::webui::webui_test
