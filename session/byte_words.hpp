#pragma once
// Tests on the bytes of a text, eight at a time: the list's texts are checked
// for bytes that need an escape or a UTF-8 check, and nearly all of them have
// none. Free functions without state; any thread.
#include <cstdint>
#include <cstring>
#include <string_view>

namespace pelmo::session {

namespace byte_words {

constexpr std::uint64_t ones = 0x0101010101010101;
constexpr std::uint64_t high_bits = 0x8080808080808080;

// Some byte of `word` has its high bit set.
constexpr bool has_high_byte(std::uint64_t word) { return (word & high_bits) != 0; }
// Some byte of `word` is below `limit` (at most 0x80).
constexpr bool has_byte_below(std::uint64_t word, unsigned limit) {
  return ((word - ones * limit) & ~word & high_bits) != 0;
}
// Some byte of `word` is `byte`.
constexpr bool has_byte(std::uint64_t word, unsigned char byte) {
  return has_byte_below(word ^ (ones * byte), 1);
}

// True when `hits` is true for some word of `text`, read eight bytes at a time;
// the last word is filled up with `filler`, which `hits` must not be true for.
template <class WordTest>
bool any_word(std::string_view text, WordTest hits, char filler) {
  std::size_t at = 0;
  std::uint64_t word;
  for (; text.size() - at >= sizeof word; at += sizeof word) {
    std::memcpy(&word, text.data() + at, sizeof word);
    if (hits(word)) return true;
  }
  if (at == text.size()) return false;
  std::memset(&word, filler, sizeof word);
  std::memcpy(&word, text.data() + at, text.size() - at);
  return hits(word);
}

// Every byte of `text` is ASCII.
inline bool is_ascii(std::string_view text) { return !any_word(text, has_high_byte, 'a'); }

}  // namespace byte_words

}  // namespace pelmo::session
