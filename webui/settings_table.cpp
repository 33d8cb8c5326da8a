/*
 * Maps engine setting indices to the names and units the web UI uses, and converts values both
 * ways. Name lookups check the fixed rename table first, then the swapped-name fixes, then the
 * engine library's own name functions. Reading formats a setting as a decimal integer,
 * "true"/"false" or text, scaling renamed integers into web units. Writing parses strictly, bounds
 * the number, scales it back and checks engine limits before the pack is touched.
 * parse_setting_pairs pulls ordered, de-duplicated s/v pairs out of a raw query.
 */
#include "webui/settings_table.hpp"

#include <charconv>
#include <cstdint>
#include <set>
#include <string_view>

#include "engine/engine_setting_limits.hpp"
#include "engine/legacy_cache_settings.hpp"
#include "session/web_text.hpp"

namespace pelmo::webui {

namespace {

// A setting index carries its type in the bits this mask selects, so masking an index gives the
// type base that the switches below compare against.
constexpr int type_mask = lt::settings_pack::type_mask;

}  // namespace

const std::vector<web_setting_rename>& web_setting_renames() {
  // Built on the first call and shared after that. Both lookups scan it in order and return the
  // first match.
  static const std::vector<web_setting_rename> renames = {
      {"conns_globally", lt::settings_pack::connections_limit, web_unit::same},
      {"max_active_downloads", lt::settings_pack::active_downloads, web_unit::same},
      {"max_active_seeds", lt::settings_pack::active_seeds, web_unit::same},
      {"max_active_torrent", lt::settings_pack::active_limit, web_unit::same},
      {"seeds_prioritized", lt::settings_pack::auto_manage_prefer_seeds, web_unit::same},
      {"cache.override_size", pelmo::engine::legacy_cache_settings::cache_size,
       web_unit::mib_blocks},
      {"cache.write", pelmo::engine::legacy_cache_settings::use_write_cache, web_unit::same},
      {"cache.read", pelmo::engine::legacy_cache_settings::use_read_cache, web_unit::same},
      {"max_ul_rate", lt::settings_pack::upload_rate_limit, web_unit::kib_bytes},
      {"max_dl_rate", lt::settings_pack::download_rate_limit, web_unit::kib_bytes},
      {"dht", lt::settings_pack::enable_dht, web_unit::same},
      {"natpmp", lt::settings_pack::enable_natpmp, web_unit::same},
      {"upnp", lt::settings_pack::enable_upnp, web_unit::same},
      {"lsd", lt::settings_pack::enable_lsd, web_unit::same},
  };
  return renames;
}

const web_setting_rename* rename_by_web_name(const std::string& web_name) {
  for (const web_setting_rename& r : web_setting_renames())
    if (web_name == r.web_name) return &r;
  return nullptr;
}

const web_setting_rename* rename_by_index(int engine_index) {
  for (const web_setting_rename& r : web_setting_renames())
    if (r.engine_index == engine_index) return &r;
  return nullptr;
}

namespace {

// The engine library's name table swaps these two names against its own enum;
// answer by the enum so that a name sets the setting it names.
struct name_fix {
  const char* name;
  int index;
};
const name_fix engine_name_fixes[] = {
    {"announce_to_all_trackers", lt::settings_pack::announce_to_all_trackers},
    {"announce_to_all_tiers", lt::settings_pack::announce_to_all_tiers},
};

}  // namespace

std::string engine_setting_name(int engine_index) {
  for (const name_fix& f : engine_name_fixes)
    if (f.index == engine_index) return f.name;
  return lt::name_for_setting(engine_index);
}

int engine_setting_index(const std::string& name) {
  for (const name_fix& f : engine_name_fixes)
    if (name == f.name) return f.index;
  return lt::setting_by_name(name);
}

std::string web_setting_name(int engine_index) {
  if (const web_setting_rename* r = rename_by_index(engine_index)) return r->web_name;
  return engine_setting_name(engine_index);
}

int engine_index_of_web_name(const std::string& web_name) {
  // A renamed setting can still be reached by its engine name, because that name falls through to
  // the engine lookup. The reverse direction only ever gives the web name.
  if (const web_setting_rename* r = rename_by_web_name(web_name)) return r->engine_index;
  return engine_setting_index(web_name);
}

int web_setting_type(int engine_index) {
  // Every type other than integer and boolean, including text, gives 2.
  switch (engine_index & type_mask) {
    case lt::settings_pack::int_type_base:
      return 0;
    case lt::settings_pack::bool_type_base:
      return 1;
    default:
      return 2;
  }
}

std::string web_setting_value(const lt::settings_pack& pack, int engine_index) {
  switch (engine_index & type_mask) {
    case lt::settings_pack::string_type_base:
      return pack.get_str(engine_index);
    case lt::settings_pack::bool_type_base:
      return pack.get_bool(engine_index) ? "true" : "false";
    default:
      break;
  }
  std::int64_t v = pack.get_int(engine_index);
  const web_setting_rename* r = rename_by_index(engine_index);
  // Example: 2048 blocks of 16 KiB are 32768 KiB, which is 32 MiB. Integer division truncates, so
  // 100 blocks (1600 KiB) show as 1. Likewise 1500 bytes per second show as 1 KiB/s.
  if (r && r->unit == web_unit::mib_blocks) v = v * 16 / 1024;
  if (r && r->unit == web_unit::kib_bytes) v = v / 1024;
  return std::to_string(v);
}

std::optional<std::int64_t> strict_web_int(const std::string& value) {
  const std::size_t first = value.find_first_not_of(' ');
  const std::size_t last = value.find_last_not_of(' ');
  if (first == std::string::npos) return std::nullopt;
  // Only spaces are trimmed, so a tab or other blank makes the value invalid.
  const std::string digits = value.substr(first, last - first + 1);
  std::int64_t v = 0;
  const char* begin = digits.c_str();
  // std::from_chars accepts a leading '-' but not '+', so a lone '+' is stepped over. "+-5" is not
  // stepped over and fails, and "+" alone leaves an empty range that fails.
  if (*begin == '+' && begin[1] != '-') ++begin;
  const char* end = digits.c_str() + digits.size();
  const auto [stop, error] = std::from_chars(begin, end, v);
  // A stop short of the end rejects trailing text such as "12abc". Out-of-range input is rejected
  // through the error code.
  if (error != std::errc() || stop != end) return std::nullopt;
  return v;
}

bool set_web_setting(lt::settings_pack& pack, int engine_index, const std::string& value) {
  switch (engine_index & type_mask) {
    case lt::settings_pack::string_type_base:
      // A refused text returns before set_str, so the pack keeps its old value.
      if (!pelmo::engine::engine_text_allowed(engine_index, value)) return false;
      pack.set_str(engine_index, value);
      return true;
    case lt::settings_pack::bool_type_base:
      pack.set_bool(engine_index, web_value_as_bool(value));
      return true;
    default:
      break;
  }
  const std::optional<std::int64_t> web = strict_web_int(value);
  // Far beyond any setting's range; keeps the unit conversion from overflowing.
  constexpr std::int64_t web_bound = std::int64_t{1} << 40;
  if (!web || *web > web_bound || *web < -web_bound) return false;
  std::int64_t v = *web;
  const web_setting_rename* r = rename_by_index(engine_index);
  // 1 MiB is 1024 KiB, or 64 blocks of 16 KiB, so 32 MiB becomes 2048 blocks. With |web| ≤ 2^40,
  // multiplying by 1024 stays within 2^50.
  if (r && r->unit == web_unit::mib_blocks) v *= 64;
  if (r && r->unit == web_unit::kib_bytes) v *= 1024;
  if (!pelmo::engine::engine_int_allowed(engine_index, v)) return false;
  pack.set_int(engine_index, static_cast<int>(v));
  return true;
}

bool web_value_as_bool(const std::string& value) { return value != "false" && value != "0"; }

std::vector<setting_pair> parse_setting_pairs(const char* query) {
  std::vector<setting_pair> pairs;
  if (!query) return pairs;
  std::set<std::string> seen;
  const std::vector<std::string_view> pieces = pelmo::session::query_pieces(query);
  // The first piece has no "&" before it.
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    const auto name = pelmo::session::piece_value(pieces[i], "s");
    // A name in the last piece has no value piece after it and is skipped.
    if (!name || i + 1 == pieces.size()) continue;
    const auto value = pelmo::session::piece_value(pieces[i + 1], "v");
    if (!value) continue;
    // Consumes the value piece, so the scan resumes after the pair.
    ++i;
    // The duplicate check comes before decoding, so a first occurrence with a bad escape still
    // claims its name.
    if (!seen.insert(std::string(*name)).second) continue;
    const std::optional<std::string> decoded =
        pelmo::session::url_decode(*value, pelmo::session::decode_or_refuse);
    // A value that fails to decode is kept as an empty string with decoded set to false, so the
    // caller can refuse it.
    pairs.push_back({std::string(*name), decoded.value_or(std::string()), decoded.has_value()});
  }
  return pairs;
}

}  // namespace pelmo::webui
