#pragma once
// The installation's identifiers and the analytics sampling decision, kept in the
// key/value store so they survive restarts and the web UI can read them.
// Stateless functions over the store; the store serialises its own calls.
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include <spdlog/logger.h>

namespace pelmo::storage {
class general_store_interface;
}  // namespace pelmo::storage

namespace pelmo::host {

using installation_uid = std::array<std::uint8_t, 16>;

// The 16-byte uid under "/uid"; a missing or malformed one is replaced by a new
// random uid (logged at warn level on `log`).
installation_uid read_or_create_uid(pelmo::storage::general_store_interface& store,
                                    spdlog::logger& log);

// Draws or keeps the fine bucket, repairs the sample percentage and mirrors the
// decision into the store for the web UI. Returns whether to send analytics.
bool decide_analytics_sampling(pelmo::storage::general_store_interface& store, bool forced);

// "/ga/sample_percent_fine" in whole percent (default 10000 / 100).
int fine_sample_percent(pelmo::storage::general_store_interface& store);

}  // namespace pelmo::host
