/*
 * Converts bytes to lower-case hex text and back. from_hex decodes into a scratch vector and
 * copies it to `out` only after every digit pair has parsed.
 */
#include "session/hex.hpp"

#include <vector>

namespace pelmo::session {

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string to_hex(const void* data, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // The high nibble comes first, so byte 0x3A becomes "3a".
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0x0F];
  }
  return out;
}

bool from_hex(const std::string& hex, void* out, std::size_t size) {
  if (hex.size() != size * 2) return false;
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    int hi = hex_digit_value(hex[2 * i]), lo = hex_digit_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  // `out` is written only here, after every pair has passed, so a bad digit anywhere leaves it
  // unchanged.
  std::copy(bytes.begin(), bytes.end(), static_cast<std::uint8_t*>(out));
  return true;
}

}  // namespace pelmo::session
