/*
 * Builds compact JSON for arrays, integers, doubles and strings in a fixed buffer, which goes to
 * the output string when it is full, before a piece larger than it, or when the outermost value
 * ends. A 64-bit mask holds one bit per open array depth, so separate() knows whether a comma is
 * due. Strings without special bytes are copied between quotes; the rest go through the library's
 * dump so the bytes match it.
 */
#include "webui/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "session/byte_words.hpp"

namespace pelmo::webui {

void json_writer::flush() {
  m_out.append(m_buffer, m_used);
  m_used = 0;
}

void json_writer::put(const char* data, std::size_t size) {
  // Such a piece would not fit even in an empty buffer, so the pending bytes go out first and the
  // piece then goes straight to the string, keeping the order.
  if (size > buffer_bytes) {
    flush();
    m_out.append(data, size);
    return;
  }
  std::memcpy(room(size), data, size);
  m_used += size;
}

void json_writer::separate() {
  if (m_depth == 0) return;
  // Example: at depth 2 the bit is 1 << 1; the array's first element finds it clear and writes no
  // comma, and every later element finds it set.
  const std::uint64_t bit = std::uint64_t{1} << (m_depth - 1);
  if (m_written & bit) put(',');
  m_written |= bit;
}

void json_writer::begin_array() {
  // One bit per depth in a 64-bit mask, so a 65th level has no bit.
  if (m_depth == 64) throw std::length_error("JSON arrays nested too deep");
  separate();
  put('[');
  ++m_depth;
  // The new level starts with its bit clear, so its first element gets no comma.
  m_written &= ~(std::uint64_t{1} << (m_depth - 1));
}

void json_writer::end_array() {
  put(']');
  --m_depth;
  value_done();
}

void json_writer::value(std::int64_t number) {
  separate();
  constexpr std::size_t longest = 20;  // "-9223372036854775808"
  char* at = room(longest);
  m_used += static_cast<std::size_t>(std::to_chars(at, at + longest, number).ptr - at);
  value_done();
}

void json_writer::value(double number) {
  separate();
  if (!std::isfinite(number)) {
    put("null", 4);
  } else {
    constexpr std::size_t longest = 64;
    char* at = room(longest);
    m_used += static_cast<std::size_t>(nlohmann::detail::to_chars(at, at + longest, number) - at);
  }
  value_done();
}

namespace {

// A byte the library writes escaped or checks as UTF-8: a control byte, a quote,
// a backslash or a byte of a multi-byte sequence.
bool has_special_byte(std::uint64_t word) {
  using namespace pelmo::session::byte_words;
  return has_high_byte(word) || has_byte_below(word, 0x20) || has_byte(word, '"') ||
         has_byte(word, '\\');
}

}  // namespace

void json_writer::value(std::string_view text) {
  separate();
  if (!pelmo::session::byte_words::any_word(text, has_special_byte, ' ')) {
    put('"');
    put(text.data(), text.size());
    put('"');
  } else {
    // Escapes and UTF-8 checks exactly as the library does them.
    const std::string escaped = nlohmann::json(std::string(text))
                                    .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    put(escaped.data(), escaped.size());
  }
  value_done();
}

}  // namespace pelmo::webui
