/*
 * Turns version strings into number lists and compares them, maps an id to a rollout percentile,
 * reads the "p2p_update" block of a manifest through lenient JSON getters, and pulls a package
 * number out of a URL. parse_version_numbers feeds the tolerant is_newer_version, while
 * parse_dotted_version feeds the strict is_newer_than_running and is_four_part_version.
 * parse_p2p_update builds on json_bool_or, json_int_or and json_text_or, and webui_package_number
 * on pop_last_path_segment. No state is shared between calls.
 */
#include "update/version_rules.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include <spdlog/spdlog.h>
#include <zlib.h>

#include "session/version.hpp"

namespace pelmo::update {

const char* running_version() { return PELMO_VERSION; }

// Text that is empty or starts with a non-digit gives no parts. After that, digits build the
// current part and each '.' or ',' closes it, so "1.,2" gives 1, 0, 2, and "1." gives 1, 0.
std::vector<std::int32_t> parse_version_numbers(const std::string& text) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return {};
  std::vector<std::int32_t> parts;
  std::uint32_t current = 0;  // unsigned: a long run of digits wraps instead of overflowing
  for (char c : text) {
    // An embedded NUL ends the parse as if the text ended there.
    if (c == '\0') break;
    if (c >= '0' && c <= '9') {
      current = current * 10 + static_cast<std::uint32_t>(c - '0');
    } else if (c == '.' || c == ',') {
      parts.push_back(static_cast<std::int32_t>(current));
      current = 0;
    } else {
      return {};
    }
  }
  parts.push_back(static_cast<std::int32_t>(current));
  return parts;
}

bool is_newer_version(const std::string& current, const std::string& candidate,
                      spdlog::logger* log) {
  const auto cur = parse_version_numbers(current);
  const auto cand = parse_version_numbers(candidate);
  if (cur.size() == 4 && cand.size() == 4) {
    for (std::size_t i = 0; i < 4; ++i) {
      if (cur[i] < cand[i]) return true;
      if (cur[i] > cand[i]) return false;
    }
    return false;
  }
  // A current version that does not parse makes any candidate newer, even a malformed one. Other
  // size mismatches, such as three parts against four, are logged and refused.
  if (cur.empty()) return true;
  if (log)
    log->error("is_newer_version - version formating is wrong: curVer({}), newVer({}).", current,
               candidate);
  return false;
}

// Unlike parse_version_numbers, an empty part (a leading, doubled or trailing dot) or any other
// character rejects the whole text, and ',' is no separator. Each part keeps only its first 18
// digits, so std::stoll cannot overflow: "1234567890123456789" becomes 123456789012345678.
std::vector<std::int64_t> parse_dotted_version(const std::string& text) {
  std::vector<std::int64_t> parts;
  std::string part;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      part += c;
    } else if (c == '.') {
      if (part.empty()) return {};
      parts.push_back(std::stoll(part.substr(0, 18)));
      part.clear();
    } else {
      return {};
    }
  }
  if (part.empty()) return {};
  parts.push_back(std::stoll(part.substr(0, 18)));
  return parts;
}

bool is_newer_than_running(const std::string& version) {
  const auto running = parse_dotted_version(running_version());
  const auto candidate = parse_dotted_version(version);
  // A malformed running version makes every candidate not newer.
  if (running.size() != 4 || candidate.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i)
    if (candidate[i] != running[i]) return candidate[i] > running[i];
  return false;
}

bool is_four_part_version(const std::string& version) {
  // The 64-character cap is checked first, so longer text is refused without being parsed.
  return version.size() <= 64 && parse_dotted_version(version).size() == 4;
}

namespace {
std::uint32_t hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint32_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint32_t>(c - 'A' + 10);
  return 0xffffffffu;
}
}  // namespace

bool rollout_hit(std::uint32_t percent, const std::string& id) {
  if (percent == 0) return false;
  if (percent >= 100) return true;
  std::uint32_t value = 0;
  // The id's first eight characters are shifted in from index 7 down, so id[0] becomes the lowest
  // nibble. A non-hex or missing character ORs in all ones, which fills every nibble from its own
  // upward. A short id therefore keeps the top nibble at F, a value of at least 0xF0000000, which
  // gives about 94 percent.
  for (int i = 7; i >= 0; --i) {
    const char c = static_cast<std::size_t>(i) < id.size() ? id[static_cast<std::size_t>(i)] : '\0';
    value = (value << 4) | hex_value(c);
  }
  // The value is scaled to 0..100, rounded, and compared inclusively: a value of 0 gives 0 and is
  // hit at any nonzero percent.
  const double x = static_cast<double>(value) / 4294967295.0 * 100.0;
  return static_cast<std::uint32_t>(std::lround(x)) <= percent;
}

bool p2p_rollout_hit(std::uint32_t percent, const std::string& id) {
  if (percent == 0) return false;
  if (percent >= 100) return true;
  // The suffix and CRC-32 give this bucket a value unrelated to rollout_hit's bucket for the same
  // id. It is scaled without rounding, and the id is hit when percent is at least that share.
  const std::string key = id + ":p2p_update";
  const auto c = static_cast<std::uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(key.data()), static_cast<uInt>(key.size())));
  return static_cast<double>(percent) >= static_cast<double>(c) / 4294967295.0 * 100.0;
}

bool json_bool_or(const nlohmann::json& value, const char* key, bool fallback) {
  if (!value.is_object()) return fallback;
  auto it = value.find(key);
  if (it == value.end()) return fallback;
  if (it->is_boolean()) return it->get<bool>();
  // An integer counts by its low 32 bits, so 1 is true and 4294967296 is false.
  if (it->is_number_integer()) return static_cast<std::int32_t>(it->get<std::int64_t>()) != 0;
  return fallback;
}

std::int32_t json_int_or(const nlohmann::json& value, const char* key, std::int32_t fallback) {
  if (!value.is_object()) return fallback;
  auto it = value.find(key);
  if (it == value.end() || !it->is_number_integer()) return fallback;
  // An integer beyond int32 is truncated to its low 32 bits instead of falling back. A float or a
  // string gives the fallback.
  return static_cast<std::int32_t>(it->get<std::int64_t>());
}

std::string json_text_or(const nlohmann::json& value, const char* key,
                         const std::string& fallback) {
  if (!value.is_object()) return fallback;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

p2p_update_config parse_p2p_update(const nlohmann::json& manifest) {
  p2p_update_config config;
  if (!manifest.is_object() || !manifest.contains("p2p_update")) {
    config.reason = "not_configured";
    return config;
  }
  // configured is set once the key exists, even when its value is unusable.
  config.configured = true;
  const auto& p2p = manifest["p2p_update"];
  if (!p2p.is_object()) {
    config.reason = "not_object";
    return config;
  }
  config.enabled = json_bool_or(p2p, "enabled", false);
  // Out-of-range rollouts are clamped, so 150 reads as 100 and -5 as 0. webseed_delay_seconds is
  // not clamped.
  config.rollout = std::clamp(json_int_or(p2p, "rollout", 0), 0, 100);
  config.webseed_delay_seconds = json_int_or(p2p, "webseed_delay_seconds", 300);
  config.magnet_uri = json_text_or(p2p, "magnet_uri", "");
  config.debug_show_in_ui = json_bool_or(p2p, "debug_show_in_ui", false);
  // reason names the first failing check in this order and stays empty only when all of them pass.
  if (!config.enabled)
    config.reason = "disabled";
  else if (config.magnet_uri.empty())
    config.reason = "missing_magnet_uri";
  else if (config.magnet_uri.rfind("magnet:?", 0) != 0)
    config.reason = "invalid_magnet_uri";
  else if (config.rollout == 0)
    config.reason = "rollout_zero";
  return config;
}

std::string pop_last_path_segment(std::string& text) {
  const auto slash = text.rfind('/');
  // Without a slash the whole text is returned and text is left unchanged, so repeated calls keep
  // returning it.
  if (slash == std::string::npos) return text;
  std::string last = text.substr(slash + 1);
  text.erase(slash);
  return last;
}

bool webui_package_number(const std::string& url, std::int32_t& out) {
  if (url.empty()) return false;
  std::string copy = url;
  pop_last_path_segment(copy);
  pop_last_path_segment(copy);
  // The last two segments are dropped: "a/123/b/c" gives 123. With fewer slashes the first segment
  // remains, so "7/x" gives 7.
  const std::string candidate = pop_last_path_segment(copy);
  if (candidate.empty() || candidate.find_first_not_of("0123456789") != std::string::npos)
    return false;
  // Too many digits for 32 bits is no package number.
  if (candidate.size() > 10) return false;
  // Ten digits always fit a long long. "2147483648" and zero are refused, while "2147483647"
  // passes.
  const long long value = std::stoll(candidate);
  if (value == 0 || value > std::numeric_limits<std::int32_t>::max()) return false;
  out = static_cast<std::int32_t>(value);
  return true;
}

}  // namespace pelmo::update
