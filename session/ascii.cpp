/*
 * ASCII-only case folding and comparison, plus strict decimal parsing. Each comparison lowers both
 * sides byte by byte, so any byte outside A-Z is compared as it is.
 */
#include "session/ascii.hpp"

#include <algorithm>
#include <charconv>

namespace pelmo::session {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string text) {
  for (char& c : text) c = ascii_lower(c);
  return text;
}

bool equals_nocase(std::string_view a, std::string_view b) {
  // Sizes are compared first, so std::equal never reads past the end of b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_nocase(text.substr(0, prefix.size()), prefix);
}

bool ends_with_nocase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         equals_nocase(text.substr(text.size() - suffix.size()), suffix);
}

std::optional<std::int64_t> parse_decimal(std::string_view digits) {
  // from_chars alone would take a leading minus sign.
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  std::int64_t value = 0;
  const char* end = digits.data() + digits.size();
  const auto [stop, error] = std::from_chars(digits.data(), end, value);
  // An out-of-range value fails with an error, and trailing text leaves stop short of end. So
  // "12a" and "0x10" give nothing, and "007" gives 7.
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

}  // namespace pelmo::session
