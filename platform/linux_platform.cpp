#include "platform/linux_platform.hpp"

#include "session/hex.hpp"

#include <array>
#include <cstdint>
#include <random>

std::string linux_platform::new_uid() {
  std::random_device rd;
  std::array<std::uint8_t, 16> bytes;
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rd() & 0xFF);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return to_hex(bytes.data(), bytes.size());
}
