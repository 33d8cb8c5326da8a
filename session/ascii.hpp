#pragma once
// Plain ASCII text helpers for protocol text (header names, schemes, paths, file
// name extensions, decimal numbers): only A-Z and a-z compare without case, and
// the locale plays no part. Free functions; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelmo::session {

char ascii_lower(char c);
std::string ascii_lower(std::string text);

bool equals_nocase(std::string_view a, std::string_view b);
// An empty prefix or suffix matches every text.
bool starts_with_nocase(std::string_view text, std::string_view prefix);
bool ends_with_nocase(std::string_view text, std::string_view suffix);

// A plain decimal number: digits only (no sign, blank or base prefix), at least
// one. Nothing on anything else or when the value does not fit.
std::optional<std::int64_t> parse_decimal(std::string_view digits);

}  // namespace pelmo::session
