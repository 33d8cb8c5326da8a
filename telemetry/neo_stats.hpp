#pragma once
// The records the seeding statistics calculator and the scorers share.
// Plain values; no threads of their own.
#include <cstdint>
#include <optional>
#include <string>

namespace pelmo::telemetry {

// Seconds since 1970 (UTC); unset as std::nullopt.
using utc_seconds = std::optional<std::int64_t>;

struct neo_torrent_stats {
  std::int64_t active_seeding_torrents = 0;
  std::int64_t seeding_torrents = 0;
  std::int64_t seeding_seconds = 0;
  std::int64_t torrents = 0;
  std::int64_t uploaded_bytes = 0;
  std::int64_t downloaded_bytes = 0;
  utc_seconds timestamp;
};

struct neo_score_context {
  std::int64_t score = 0;
  std::string algorithm_id;
  std::string coefficient_set_id;
};

// Reported as its number with a failure ("result").
enum class calculate_score_result : int {
  success = 0,
  scorer_failed = 1,
  no_score_function = 2,
};

// "YYYY-MM-DDTHH:MM:SS", or "not-a-date-time" when unset.
std::string iso_time_text(const utc_seconds& time);
// The reverse; empty, "not-a-date-time" and anything malformed give unset.
utc_seconds parse_iso_time(const std::string& text);

}  // namespace pelmo::telemetry
