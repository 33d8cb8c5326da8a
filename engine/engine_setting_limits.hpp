#pragma once
// The values the engine may be given for each of its settings. The engine trusts
// what it is handed: an enumerated setting outside its values (a proxy kind past
// the last one, say) or a negative count can crash its network thread much later.
// Every value from outside (the web API, a hand-edited or old settings file) is
// checked here first. Stateless tables; safe from any thread.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <libtorrent/settings_pack.hpp>

namespace pelmo::engine {

// Longest text setting we hand the engine (interface lists, node lists, names).
constexpr std::size_t max_engine_text_length = 8192;

// The bounds of an integer setting: [min, max], and when `value_count` is not 0,
// only the first `value_count` of `values` (an enumerated setting with gaps).
// Settings without an entry take [0, INT_MAX].
struct engine_int_rule {
  int index;
  std::int64_t min;
  std::int64_t max;
  int value_count = 0;
  std::array<int, 4> values{};
};

// The rule of an integer setting index (the default rule for unlisted ones).
engine_int_rule engine_int_rule_of(int index);

// Whether the engine may be given `value` for the integer setting `index`.
bool engine_int_allowed(int index, std::int64_t value);

// Valid UTF-8 without NUL bytes: what we accept as text from outside, for the
// engine's text settings, our own keys and paths alike.
bool acceptable_text(const std::string& value);

// No C0 control character (CR, LF, tab, ...) and no DEL.
bool free_of_control_characters(std::string_view value);

// Whether the engine may be given `value` for the text setting `index`: acceptable
// text free of control characters, since the engine writes its text settings into
// requests and messages as they are (a user agent into a header line, an address
// into an announce, a client version into a handshake).
bool engine_text_allowed(int index, const std::string& value);

// Takes out of `pack` every value the engine must not get and calls `dropped`
// with the setting's index and the value as text for each. Answers how many.
int drop_unacceptable_engine_settings(
    lt::settings_pack& pack,
    const std::function<void(int index, const std::string& value)>& dropped);

}  // namespace pelmo::engine
