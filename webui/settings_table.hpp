#pragma once
// The names and conversions under which the web UI reads and writes the engine's
// settings: a few settings carry web names of their own and some of them other
// units; every other setting keeps the engine's name. Also the readers of the
// "setsetting" pairs. Stateless; safe from any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <libtorrent/settings_pack.hpp>

namespace pelmo::webui {

// How a renamed setting's value differs from the engine's.
enum class web_unit {
  same,        // no conversion
  mib_blocks,  // web: MiB; engine: 16 KiB blocks
  kib_bytes,   // web: KiB/s; engine: bytes per second
};

struct web_setting_rename {
  const char* web_name;
  int engine_index;
  web_unit unit;
};

// The renamed settings, in the order "setsetting" compares their names.
const std::vector<web_setting_rename>& web_setting_renames();
const web_setting_rename* rename_by_web_name(const std::string& web_name);
const web_setting_rename* rename_by_index(int engine_index);

// The engine's own name of a setting index and back (-1: no such name).
std::string engine_setting_name(int engine_index);
int engine_setting_index(const std::string& name);

// The web name of an engine setting: its rename, else the engine's own name.
std::string web_setting_name(int engine_index);
// The engine setting a web name stands for: a rename's, else the one of that
// engine name; -1 when neither.
int engine_index_of_web_name(const std::string& web_name);

// 0 integer, 1 boolean, 2 text: the type code of an engine setting index.
int web_setting_type(int engine_index);

// The setting's value as the web UI shows it: decimal integers (converted to the
// web unit), "true"/"false", texts as they are.
std::string web_setting_value(const lt::settings_pack& pack, int engine_index);

// Writes a web value into `pack`: texts as they are, integers converted from the
// web unit, booleans with web_value_as_bool. False, and `pack` untouched, when the
// engine must not get the value: a text that is not valid UTF-8 (or holds NUL),
// an integer setting given something other than a decimal integer, or a value
// outside the setting's range (engine_setting_limits).
bool set_web_setting(lt::settings_pack& pack, int engine_index, const std::string& value);

// A whole decimal integer (optional blanks around it, optional sign), computed in
// 64 bits; empty for anything else or for values beyond the 64-bit range.
std::optional<std::int64_t> strict_web_int(const std::string& value);

// False only for exactly "false" or "0".
bool web_value_as_bool(const std::string& value);

struct setting_pair {
  std::string name;   // raw, as it stands in the query
  std::string value;  // decoded
  bool decoded;       // false: the value had a bad escape
};

// The "&s=NAME&v=VALUE" pairs of a raw query in order. A name not followed
// directly by "&v=" is skipped; repeated names are dropped after their first
// occurrence, even when that one could not be decoded.
std::vector<setting_pair> parse_setting_pairs(const char* query);

}  // namespace pelmo::webui
