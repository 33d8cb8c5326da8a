/*
 * Runs the process-wide analytics reporter through its life. start_analytics_reporting creates it,
 * stores it in the telemetry slot, hands it to the platform and sends the start-up event.
 * finish_analytics_reporting sends the final reports, waits a bounded time, then stops the
 * reporter and clears both holders. drop_analytics_reporting does the same teardown without
 * sending reports. report_channel_first_launch_once keeps a marker in the store so the
 * first-launch metrics are sent once per run id. Every function asserts the main thread.
 */
#include "app/analytics_reporting.hpp"

#include <system_error>
#include <utility>

#include "platform/platform_api.hpp"
#include "session/main_thread.hpp"
#include "session/thread_checker.hpp"
#include "storage/general_store_interface.hpp"
#include "telemetry/channel_attribution.hpp"
#include "telemetry/http_analytics_reporter.hpp"
#include "telemetry/reporter_slot.hpp"

namespace pelmo::app {

namespace {

constexpr const char* product_word = "pelmo";
// Passed as hours to configure_periodic_report, so the periodic report repeats daily.
constexpr int periodic_report_hours = 24;
// Upper bound for wait_for_pending at shutdown; a timeout is only logged and shutdown continues.
constexpr int final_wait_milliseconds = 5000;

// The action joins the prefix, product word and `what` with dots, e.g. "process_startup" gives
// "<prefix>.pelmo.process_startup".
nlohmann::json process_event(const char* what) {
  nlohmann::json event = nlohmann::json::object();
  event["action"] = pelmo::telemetry::analytics_action_prefix() + "." + product_word + "." + what;
  return event;
}

}  // namespace

void start_analytics_reporting(pelmo::telemetry::reporter_environment environment,
                               pelmo::platform::platform_api& platform,
                               const std::shared_ptr<spdlog::logger>& log) {
  PELMO_ASSERT_ON(pelmo::session::on_main_thread());
  try {
    std::shared_ptr<pelmo::telemetry::analytics_reporter> reporter =
        pelmo::telemetry::http_analytics_reporter::create(std::move(environment), log);
    pelmo::telemetry::set_current_analytics_reporter(reporter);
    platform.set_analytics_reporter(reporter);
    reporter->configure_periodic_report(periodic_report_hours);
  } catch (const std::system_error& e) {
    log->error("Can't create analytics reporter - {}", e.what());
  }
  // Reads the slot again instead of using the local, which is out of scope after the try. When
  // creation threw and the slot is empty, no start-up reports are sent.
  if (auto reporter = pelmo::telemetry::current_analytics_reporter()) {
    reporter->report_event("startup", process_event("process_startup"), pelmo::telemetry::nubel_id);
    reporter->report_cfu();
  }
}

void finish_analytics_reporting(pelmo::platform::platform_api& platform,
                                const std::shared_ptr<spdlog::logger>& log,
                                const std::function<void()>& report_session_stats,
                                const std::string& installer_run_id) {
  PELMO_ASSERT_ON(pelmo::session::on_main_thread());
  auto reporter = pelmo::telemetry::current_analytics_reporter();
  if (!reporter) return;
  log->info("final analytics begin");
  // The session stats are queued before the shutdown event and the flush, so they are among the
  // reports that wait_for_pending waits for.
  report_session_stats();
  reporter->report_cfu();
  nlohmann::json shutdown = process_event("process_shutdown");
  shutdown["installerRunID"] = installer_run_id;
  reporter->report_event("shutdown", shutdown, pelmo::telemetry::nubel_id);
  reporter->flush();
  log->info("final analytics wait begin");
  const bool complete = reporter->wait_for_pending(final_wait_milliseconds);
  log->info("final analytics wait {}", complete ? "complete" : "timed out");
  log->info("analytics shutdown begin");
  // The reporter is stopped before the platform and the slot let go of it. The local reset then
  // drops this function's own reference.
  reporter->stop();
  platform.set_analytics_reporter(nullptr);
  pelmo::telemetry::set_current_analytics_reporter(nullptr);
  reporter.reset();
  log->info("analytics shutdown complete");
}

void drop_analytics_reporting(pelmo::platform::platform_api& platform) {
  PELMO_ASSERT_ON(pelmo::session::on_main_thread());
  auto reporter = pelmo::telemetry::current_analytics_reporter();
  if (!reporter) return;
  reporter->stop();
  platform.set_analytics_reporter(nullptr);
  pelmo::telemetry::set_current_analytics_reporter(nullptr);
}

void report_channel_first_launch_once(const pelmo::telemetry::channel_attribution& record,
                                      pelmo::storage::general_store_interface& store,
                                      std::shared_ptr<spdlog::logger> log) {
  PELMO_ASSERT_ON(pelmo::session::on_main_thread());
  static const char* const marker_key = "channel_first_launch_reported_installer_run_id";
  const std::string run_id = pelmo::telemetry::channel_attribution::effective_run_id(record);
  const auto reporter = pelmo::telemetry::current_analytics_reporter();
  // Returns without touching the marker when this run was already reported or no reporter exists.
  if (!record.first_launch_unreported(store.get_string(marker_key, "")) || !reporter) return;
  const bool scheduled = reporter->report_metrics(
      pelmo::telemetry::report_channel_first_launch(record, "pelmo"), pelmo::telemetry::nubel_id,
      [&store, run_id, log](bool delivered) {
        if (!delivered) {
          log->warn("first_launch delivery failed; leaving marker unset for retry");
          return;
        }
        // The marker is written only after delivery, then read back to detect a write that did not
        // persist.
        store.put_string(marker_key, run_id);
        if (store.get_string(marker_key, "") != run_id)
          log->error("failed to persist first_launch deduplication marker");
        else
          log->debug("first_launch delivered and marker persisted: {}", run_id);
      });
  // The marker stays unset, so a later call tries again.
  if (!scheduled) log->warn("first_launch could not be scheduled; leaving marker unset for retry");
}

}  // namespace pelmo::app
