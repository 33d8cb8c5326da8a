#pragma once
// The process-wide analytics reporter's life in the program: made once the
// session host exists, told about start-up, and at shutdown told about the
// session and emptied before the host shuts down. Main thread only.
#include <memory>

#include <spdlog/logger.h>

class web_session;
class platform_api;

// Creates the reporter into the slot and hands it to the platform, configures
// the daily check ping and sends the start-up reports. A reporter that cannot be
// made is logged; the program goes on without one.
void start_analytics_reporting(web_session& host, platform_api& platform);
// Sends the channel's first-launch report once per installer run; the run is
// remembered in the store only after the report was delivered.
void report_channel_first_launch_once(web_session& host);
// The final reports, a bounded wait for them, then stop and release.
void finish_analytics_reporting(web_session& host, platform_api& platform,
                                const std::shared_ptr<spdlog::logger>& log);
// Stops and releases the reporter without reports (the early exits).
void drop_analytics_reporting(platform_api& platform);
