#pragma once
// The updater's small exact rules: version comparison, rollout buckets, the
// "p2p_update" configuration and the web UI package number. Pure functions
// (is_newer_version writes one log line); any thread.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace spdlog {
class logger;
}

namespace pelmo::update {

// The running version of this program.
const char* running_version();

// The integer parts of "1.6.0.6605" (also "," separated); empty when malformed.
std::vector<std::int32_t> parse_version_numbers(const std::string& text);
// True when `candidate` is newer than `current` (four parts each); an unknown
// current version makes any candidate newer. Logs malformed pairs on `log`.
bool is_newer_version(const std::string& current, const std::string& candidate,
                      spdlog::logger* log);

// Strict "a.b.c.d" parse for the background update: empty when any part is
// empty or not a number.
std::vector<std::int64_t> parse_dotted_version(const std::string& text);
bool is_newer_than_running(const std::string& version);
// Four dot-separated decimal integers, nothing else.
bool is_four_part_version(const std::string& version);

bool rollout_hit(std::uint32_t percent, const std::string& id);
bool p2p_rollout_hit(std::uint32_t percent, const std::string& id);

struct p2p_update_config {
  bool configured = false;
  bool enabled = false;
  std::int32_t rollout = 0;
  std::int32_t webseed_delay_seconds = 300;
  std::string magnet_uri;
  bool debug_show_in_ui = false;
  std::string reason;  // why the configuration cannot be used; empty when it can
};
p2p_update_config parse_p2p_update(const nlohmann::json& manifest);

bool json_bool_or(const nlohmann::json& value, const char* key, bool fallback);
std::int32_t json_int_or(const nlohmann::json& value, const char* key, std::int32_t fallback);
std::string json_text_or(const nlohmann::json& value, const char* key, const std::string& fallback);

// The piece after the last "/", cut off `text` with that "/".
std::string pop_last_path_segment(std::string& text);
// The package number: the third "/"-separated segment from the end, digits only.
bool webui_package_number(const std::string& url, std::int32_t& out);

}  // namespace pelmo::update
