/*
 * Implements the query readers on a few shared steps: query_pieces splits at "&", piece_value
 * matches a name at the start of a piece, first_query_value takes the first match, and url_decode
 * applies a percent-decoding policy. The higher readers combine these with different name
 * matching, decoding and rules for empty or repeated arguments. Views returned by the raw readers
 * point into the caller's query.
 */
#include "webui/webui_query.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "session/hex.hpp"

namespace {

// ASCII only, so the result does not depend on the locale.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool names_equal(std::string_view a, std::string_view b, name_match match) {
  if (match == name_match::exact) return a == b;
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::string_view view_of(const char* query) { return query != nullptr ? query : ""; }

}  // namespace

std::optional<std::string> url_decode(std::string_view text, url_decoding policy) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && policy.plus_is_space) {
      out += ' ';
      continue;
    }
    if (c != '%') {
      out += c;
      continue;
    }
    // Both digits must be present: "%4" at the end or "%zz" is a bad escape. With
    // decode_leniently, "a%41+b%zz" gives "aA b%zz", since 4*16+1 is 65; with
    // decode_until_bad_escape it gives "aA b".
    const int high = i + 2 < text.size() ? hex_digit_value(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? hex_digit_value(text[i + 2]) : -1;
    if (high >= 0 && low >= 0) {
      out += static_cast<char>(high * 16 + low);
      i += 2;
      continue;
    }
    switch (policy.on_bad_escape) {
      case bad_escape::stop:
        return out;
      case bad_escape::reject:
        return std::nullopt;
      case bad_escape::keep:
        out += c;
        break;
    }
  }
  return out;
}

std::vector<std::string_view> query_pieces(std::string_view query) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = query.find('&', start);
    // An empty query still yields one empty piece.
    pieces.push_back(query.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return pieces;
    start = end + 1;
  }
}

std::optional<std::string_view> piece_value(std::string_view piece, std::string_view name,
                                            name_match match) {
  // The "=" test comes first, so for the name "a" the piece "ab=1" is refused without comparing
  // names, while "a=" matches with an empty value.
  if (piece.size() <= name.size() || piece[name.size()] != '=') return std::nullopt;
  if (!names_equal(piece.substr(0, name.size()), name, match)) return std::nullopt;
  return piece.substr(name.size() + 1);
}

std::optional<std::string_view> first_query_value(std::string_view query, std::string_view name,
                                                  name_match match) {
  for (std::string_view piece : query_pieces(query))
    if (const auto value = piece_value(piece, name, match)) return value;
  return std::nullopt;
}

std::vector<std::string_view> values_after_ampersand(std::string_view query,
                                                     std::string_view name) {
  std::vector<std::string_view> values;
  const std::vector<std::string_view> pieces = query_pieces(query);
  // Starts at 1, skipping the piece before the first "&".
  for (std::size_t i = 1; i < pieces.size(); ++i)
    if (const auto value = piece_value(pieces[i], name)) values.push_back(*value);
  return values;
}

bool read_query_var(const char* query, const char* name, std::size_t capacity, std::string& out) {
  if (read_query_var_status(query, name, capacity, out) == query_var::found && !out.empty())
    return true;
  out.clear();
  return false;
}

query_var read_query_var_status(const char* query, const char* name, std::size_t capacity,
                                std::string& out) {
  out.clear();
  if (query == nullptr || capacity == 0) return query_var::absent;
  const auto raw = first_query_value(query, name, name_match::ascii_nocase);
  if (!raw) return query_var::absent;
  // decode_leniently never rejects, so the optional always holds a value. With capacity 4, "abc"
  // fits and "abcd" is too_long, since one byte stays for the reader's terminator.
  std::string value = *url_decode(*raw, decode_leniently);
  if (value.size() >= capacity) return query_var::too_long;
  out = std::move(value);
  return query_var::found;
}

std::map<std::string, std::string> parse_query_args(const std::string& query) {
  std::map<std::string, std::string> args;
  for (std::string_view piece : query_pieces(query)) {
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view rest = piece.substr(eq + 1);
    // A value is cut at a second "=", so "x=1=2" yields "1". The name is kept undecoded, and
    // decode_until_bad_escape never rejects, so the dereference below always has a value.
    const std::string_view value = rest.substr(0, rest.find('='));
    if (!value.empty())
      args[std::string(piece.substr(0, eq))] = *url_decode(value, decode_until_bad_escape);
  }
  return args;
}

std::string query_arg(std::string_view query, std::string_view name) {
  return std::string(first_query_value(query, name).value_or(std::string_view()));
}

std::string query_arg(const char* query, std::string_view name) {
  return query_arg(view_of(query), name);
}

int leading_int(const std::string& text) {
  errno = 0;
  // strtol stops at the first non-digit; values beyond int, including strtol's own clamp to the
  // long range, are clamped to INT_MAX or INT_MIN.
  const long value = std::strtol(text.c_str(), nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}
