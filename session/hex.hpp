#pragma once
// Hexadecimal text <-> bytes, shared by ids, tokens, hashes and URL escapes.
// Free functions, thread-safe.
#include <cstddef>
#include <cstdint>
#include <string>

namespace pelmo::session {

// 0-15 for a hexadecimal digit of either case, -1 otherwise.
int hex_digit_value(char c);
// Lower-case hexadecimal digits of `size` bytes, two per byte.
std::string to_hex(const void* data, std::size_t size);
// Decodes exactly `size` bytes from 2*size digits; false (out untouched) when
// `hex` has another length or a character that is not a digit.
bool from_hex(const std::string& hex, void* out, std::size_t size);

}  // namespace pelmo::session
