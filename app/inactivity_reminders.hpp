#pragma once
// The daily check for inactivity reminders: after 7 and 28 days without a play
// or an add, and one day after installation while nothing was added, one system
// notification at most per check. The stored times ("installation_time",
// "last_time_played", "last_time_torrent_added", "last_time_add_play_notified",
// "last_time_torrent_add_after_install_notified") are UTC texts
// "YYYY-MM-DDTHH:MM:SS"; an unreadable one counts as absent.
//
// Threads: the main thread (daily timer and start-up); the store guards itself.
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include <spdlog/logger.h>

namespace pelmo::storage {
class general_store_interface;
}  // namespace pelmo::storage

namespace pelmo::platform {
class platform_api;
}  // namespace pelmo::platform

namespace pelmo::app {

// The stored form back to a time; nullopt (with `error` set) when it does not parse.
std::optional<std::time_t> parse_utc_time_text(const std::string& text, std::string& error);

void check_inactivity_reminders(std::time_t now, pelmo::storage::general_store_interface& store,
                                pelmo::platform::platform_api& platform,
                                const std::shared_ptr<spdlog::logger>& log);
void post_inactivity_reminder(int days, pelmo::storage::general_store_interface& store,
                              pelmo::platform::platform_api& platform, std::time_t now,
                              const std::shared_ptr<spdlog::logger>& log);
// Stores "installation_time" when none is stored.
void ensure_installation_time(std::time_t now, pelmo::storage::general_store_interface& store);
// Writes "installation_time" and gives the text written.
std::string store_installation_time(std::time_t time,
                                    pelmo::storage::general_store_interface& store);

}  // namespace pelmo::app
