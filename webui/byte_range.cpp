/*
 * Turns a Range header into one inclusive byte interval for a file of known size, and falls back
 * to the whole file whenever the header cannot be used. The string_view overload does the work;
 * the pointer overload only maps a null header to the whole file.
 */
#include "webui/byte_range.hpp"

#include <limits>

#include "session/ascii.hpp"

namespace pelmo::webui {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Digits only, no sign; false on anything else or on overflow.
bool parse_count(std::string_view s, std::int64_t& out) {
  const std::optional<std::int64_t> value = pelmo::session::parse_decimal(s);
  if (value) out = *value;
  return value.has_value();
}

byte_range whole_file(std::int64_t size) { return {range_status::whole, 0, size - 1}; }

}  // namespace

byte_range parse_byte_range(const char* header, std::int64_t size) {
  if (header == nullptr) return whole_file(size);
  return parse_byte_range(std::string_view(header), size);
}

byte_range parse_byte_range(std::string_view header, std::int64_t size) {
  // A size of zero or below yields {whole, 0, -1}, so an empty file never gets a partial or 416
  // answer.
  if (size <= 0) return whole_file(0);
  header = trim(header);
  constexpr std::string_view unit = "bytes=";
  if (header.size() < unit.size()) return whole_file(size);
  // The unit is matched without regard to case, so "Bytes=" is accepted too.
  for (std::size_t i = 0; i < unit.size(); ++i) {
    const char c = header[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != unit[i]) return whole_file(size);
  }
  std::string_view first_range = header.substr(unit.size());
  const std::size_t comma = first_range.find(',');
  if (comma != std::string_view::npos) first_range = first_range.substr(0, comma);
  first_range = trim(first_range);

  const std::size_t dash = first_range.find('-');
  if (dash == std::string_view::npos) return whole_file(size);
  const std::string_view first_text = trim(first_range.substr(0, dash));
  const std::string_view last_text = trim(first_range.substr(dash + 1));

  std::int64_t first = 0;
  std::int64_t last = 0;
  if (first_text.empty()) {
    // Suffix form: the last n bytes.
    std::int64_t count = 0;
    if (!parse_count(last_text, count)) return whole_file(size);
    if (count == 0) return {range_status::unsatisfiable, 0, -1};
    // For size 1000, "bytes=-300" gives 700-999, and "bytes=-5000" starts at 0, giving the whole
    // file as a partial answer.
    first = count >= size ? 0 : size - count;
    return {range_status::partial, first, size - 1};
  }
  if (!parse_count(first_text, first)) return whole_file(size);
  if (last_text.empty()) {
    last = size - 1;
  } else {
    if (!parse_count(last_text, last)) return whole_file(size);
    if (last < first) return whole_file(size);
  }
  // For size 1000, "bytes=1000-" is unsatisfiable, while "bytes=0-5000" is clamped to 0-999.
  if (first >= size) return {range_status::unsatisfiable, 0, -1};
  if (last >= size) last = size - 1;
  return {range_status::partial, first, last};
}

}  // namespace pelmo::webui
