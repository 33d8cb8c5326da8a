#pragma once
// The process-wide analytics reporter's life in the program: made once the
// session host exists, told about start-up, and at shutdown told about the
// session and emptied before the host shuts down. Main thread only (checked).
#include <functional>
#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "telemetry/http_analytics_reporter.hpp"

namespace pelmo::storage {
class general_store_interface;
}  // namespace pelmo::storage

namespace pelmo::platform {
class platform_api;
}  // namespace pelmo::platform

namespace pelmo::app {

// Creates the reporter on the host's `environment` into the slot and hands it to
// the platform, configures the daily check ping and sends the start-up reports. A
// reporter that cannot be made is logged on `log`; the program goes on without one.
void start_analytics_reporting(pelmo::telemetry::reporter_environment environment,
                               pelmo::platform::platform_api& platform,
                               const std::shared_ptr<spdlog::logger>& log);
// Sends the channel's first-launch report of `record` once per installer run; the
// run is remembered in `store` only after the report was delivered (on the
// reporter's thread: the store outlives the reporter).
void report_channel_first_launch_once(const pelmo::telemetry::channel_attribution& record,
                                      pelmo::storage::general_store_interface& store,
                                      std::shared_ptr<spdlog::logger> log);
// The final reports (`report_session_stats` sends the host's exit report of the
// session, the shutdown event names `installer_run_id`), a bounded wait for them,
// then stop and release.
void finish_analytics_reporting(pelmo::platform::platform_api& platform,
                                const std::shared_ptr<spdlog::logger>& log,
                                const std::function<void()>& report_session_stats,
                                const std::string& installer_run_id);
// Stops and releases the reporter without reports (the early exits).
void drop_analytics_reporting(pelmo::platform::platform_api& platform);

}  // namespace pelmo::app
