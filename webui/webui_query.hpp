#pragma once
// Reading the web API's query strings: percent-decoding under named policies and
// the few rules by which a reader finds its arguments. Every reader of a query
// goes through here. Free functions without state, safe from any thread.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What percent-decoding does with a "%" not followed by two hexadecimal digits.
enum class bad_escape {
  stop,    // the text ends before it
  reject,  // the whole text is refused
  keep,    // it stays as it is
};

struct url_decoding {
  bad_escape on_bad_escape;
  bool plus_is_space;
};

// The form-value decoders ("+" as a blank) and the plain one, named by the
// readers that use them.
inline constexpr url_decoding decode_until_bad_escape{bad_escape::stop, true};
inline constexpr url_decoding decode_or_refuse{bad_escape::reject, true};
// The server library's own rule.
inline constexpr url_decoding decode_leniently{bad_escape::keep, true};
// "+" stays: URLs in a list (trackers, web seeds).
inline constexpr url_decoding decode_percent_only{bad_escape::keep, false};

// `text` decoded; empty only when `policy` rejects a bad escape. "%00" gives a
// NUL byte.
std::optional<std::string> url_decode(std::string_view text, url_decoding policy);

// The pieces between the "&"s of `query`, in order, empty ones included.
std::vector<std::string_view> query_pieces(std::string_view query);

enum class name_match { exact, ascii_nocase };

// The raw text after "name=" when `piece` starts with it; a name that merely
// begins or ends another name does not match.
std::optional<std::string_view> piece_value(std::string_view piece, std::string_view name,
                                            name_match match = name_match::exact);

// The raw value of the first argument `name` (at the start or after "&").
std::optional<std::string_view> first_query_value(std::string_view query, std::string_view name,
                                                  name_match match = name_match::exact);

// The raw values of every "&name=" in order, repeated names included; an
// argument at the very start of the query (no "&" before it) is not one of them.
std::vector<std::string_view> values_after_ampersand(std::string_view query, std::string_view name);

// One argument as the server library reads it: the first match of the name
// without regard to case, the value decoded leniently. `capacity` is the
// reader's buffer size, so the value may have at most capacity - 1 bytes. False
// when the argument is absent, empty or too long (or `query` is null).
bool read_query_var(const char* query, const char* name, std::size_t capacity, std::string& out);
// The same reader telling an absent argument from one too long for its buffer;
// an empty value counts as found.
enum class query_var { found, absent, too_long };
query_var read_query_var_status(const char* query, const char* name, std::size_t capacity,
                                std::string& out);

// Every "name=value" piece of the query, the value decoded until a bad escape
// and cut at a second "=". Pieces without "=" or with an empty value are
// skipped; a later piece of the same name replaces an earlier one.
std::map<std::string, std::string> parse_query_args(const std::string& query);

// The raw (not decoded) value of the first argument `name`, matched exactly;
// empty when absent or empty. A null query has no arguments.
std::string query_arg(std::string_view query, std::string_view name);
std::string query_arg(const char* query, std::string_view name);

// Leading decimal digits (after blanks and a sign) as a C atoi reads them,
// clamped to the int range; 0 when there are none.
int leading_int(const std::string& text);
