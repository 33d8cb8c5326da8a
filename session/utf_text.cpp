/*
 * Decodes UTF-8 with one table-driven automaton: utf8_class picks a column for each byte,
 * utf8_transitions gives the next state, and utf8_step also gathers the code point, so validation,
 * log escaping and both decoders share the same rules. UTF-16 to UTF-8 encoding and surrogate
 * pairing are written out by hand, and the case-blind helpers work on zero-terminated UTF-16
 * arrays, folding ASCII letters only.
 */
#include "session/utf_text.hpp"

#include <cstdint>
#include <stdexcept>

#include "session/byte_words.hpp"

namespace pelmo::session {

namespace {

// --- UTF-8 automaton ---------------------------------------------------------

enum : std::uint8_t { utf8_accept = 0, utf8_reject = 1 };

// Maps each byte to a column of utf8_transitions, whose rows are the automaton's states.
std::uint8_t utf8_class(unsigned char byte) {
  if (byte <= 0x7F) return 0;
  if (byte <= 0x8F) return 1;
  if (byte <= 0x9F) return 9;
  if (byte <= 0xBF) return 7;
  if (byte <= 0xC1) return 8;
  if (byte <= 0xDF) return 2;
  if (byte == 0xE0) return 10;
  if (byte <= 0xEC) return 3;
  if (byte == 0xED) return 4;
  if (byte <= 0xEF) return 3;
  if (byte == 0xF0) return 11;
  if (byte <= 0xF3) return 6;
  if (byte == 0xF4) return 5;
  return 8;
}

// Rows are states 0 to 8, columns byte classes 0 to 15 (12 to 15 never occur).
constexpr std::uint8_t utf8_transitions[9 * 16] = {
    0, 1, 2, 3, 5, 8, 7, 1, 1, 1, 4, 6, 1, 1, 1, 1,  // 0
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 1
    1, 0, 1, 1, 1, 1, 1, 0, 1, 0, 1, 1, 1, 1, 1, 1,  // 2
    1, 2, 1, 1, 1, 1, 1, 2, 1, 2, 1, 1, 1, 1, 1, 1,  // 3
    1, 1, 1, 1, 1, 1, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1,  // 4
    1, 2, 1, 1, 1, 1, 1, 1, 1, 2, 1, 1, 1, 1, 1, 1,  // 5
    1, 1, 1, 1, 1, 1, 1, 3, 1, 3, 1, 1, 1, 1, 1, 1,  // 6
    1, 3, 1, 1, 1, 1, 1, 3, 1, 3, 1, 1, 1, 1, 1, 1,  // 7
    1, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 8
};

// Feeds one byte; returns the new state and updates the code point.
std::uint8_t utf8_step(std::uint8_t state, unsigned char byte, char32_t& code_point) {
  std::uint8_t cls = utf8_class(byte);
  // On a first byte the class also masks off the length bits: 0xC3 has class 2, so 0xFF >> 2 keeps
  // 0x03; each following byte adds its low six bits, so C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  code_point = state == utf8_accept ? static_cast<char32_t>((0xFFu >> cls) & byte)
                                    : (code_point << 6) | (byte & 0x3Fu);
  return utf8_transitions[state * 16 + cls];
}

void append_utf16(std::u16string& out, char32_t code_point) {
  if (code_point < 0x10000) {
    out.push_back(static_cast<char16_t>(code_point));
  } else {
    // 0xD7C0 is 0xD800 minus (0x10000 >> 10), which takes out the 0x10000 offset: U+1F600 gives
    // 0x7D + 0xD7C0 = 0xD83D, then 0x200 | 0xDC00 = 0xDE00.
    out.push_back(static_cast<char16_t>((code_point >> 10) + 0xD7C0));
    out.push_back(static_cast<char16_t>((code_point & 0x3FF) | 0xDC00));
  }
}

bool is_high_surrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Only A to Z are folded; every other unit compares exactly.
char16_t fold_ascii(char16_t c) { return (c >= u'A' && c <= u'Z') ? c + (u'a' - u'A') : c; }

// A null pointer has length 0, so the case-blind functions treat it as an empty text.
std::size_t wide_length(const char16_t* text) {
  std::size_t n = 0;
  if (text)
    while (text[n]) ++n;
  return n;
}

bool equal_nocase(const char16_t* a, const char16_t* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (fold_ascii(a[i]) != fold_ascii(b[i])) return false;
  return true;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  // The automaton runs only when byte_words::is_ascii returns false.
  if (byte_words::is_ascii(text)) return true;
  std::uint8_t state = utf8_accept;
  char32_t code_point = 0;
  for (char c : text) {
    state = utf8_step(state, static_cast<unsigned char>(c), code_point);
    if (state == utf8_reject) return false;
  }
  return state == utf8_accept;
}

std::string printable_log_text(std::string_view text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  const auto escape_byte = [&](unsigned char byte) {
    out += "\\x";
    out += digits[byte >> 4];
    out += digits[byte & 15];
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (byte == '\\') {
        out += "\\\\";
      } else if (byte == '\r') {
        out += "\\r";
      } else if (byte == '\n') {
        out += "\\n";
      } else if (byte == '\t') {
        out += "\\t";
      } else if (byte < 0x20 || byte == 0x7F) {
        escape_byte(byte);
      } else {
        out.push_back(static_cast<char>(byte));
      }
      ++i;
      continue;
    }
    // One whole sequence, or the first byte of a broken one.
    std::uint8_t state = utf8_accept;
    char32_t code_point = 0;
    std::size_t end = i;
    while (end < text.size()) {
      state = utf8_step(state, static_cast<unsigned char>(text[end]), code_point);
      ++end;
      if (state == utf8_accept || state == utf8_reject) break;
    }
    // A rejected or unfinished sequence escapes only its first byte and resumes right after it, so
    // C3 followed by "(" gives \xC3 and then "(" itself.
    if (state != utf8_accept) {
      escape_byte(byte);
      ++i;
      continue;
    }
    // U+0080 to U+009F are encoded as C2 80 to C2 9F, so U+0085 becomes \xC2\x85.
    if (code_point >= 0x80 && code_point <= 0x9F) {
      // C1 controls: a terminal reads some of them as escapes.
      for (std::size_t k = i; k < end; ++k) escape_byte(static_cast<unsigned char>(text[k]));
    } else {
      out.append(text.data() + i, end - i);
    }
    i = end;
  }
  return out;
}

std::u16string utf8_to_wide(const std::string& text) {
  std::u16string out;
  std::uint8_t state = utf8_accept;
  char32_t code_point = 0;
  for (char c : text) {
    // A zero byte ends the text only between sequences; inside one it goes through the automaton.
    if (c == '\0' && state == utf8_accept) break;
    state = utf8_step(state, static_cast<unsigned char>(c), code_point);
    if (state == utf8_reject) throw std::range_error("invalid UTF-8");
    if (state == utf8_accept) append_utf16(out, code_point);
  }
  if (state != utf8_accept) throw std::range_error("incomplete UTF-8 sequence");
  return out;
}

std::string wide_to_utf8(const std::u16string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size() && text[i] != 0; ++i) {
    char32_t c = text[i];
    if (is_high_surrogate(text[i])) {
      if (i + 1 >= text.size() || !is_low_surrogate(text[i + 1]))
        throw std::range_error("unpaired UTF-16 surrogate");
      // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and ++i consumes the
      // low unit.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (is_low_surrogate(text[i])) {
      throw std::range_error("unpaired UTF-16 surrogate");
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::u16string utf8_to_wide_lenient(const std::string& text) {
  std::u16string out;
  std::uint8_t state = utf8_accept;
  char32_t code_point = 0;
  for (char c : text) {
    state = utf8_step(state, static_cast<unsigned char>(c), code_point);
    if (state == utf8_accept) {
      append_utf16(out, code_point);
    } else if (state == utf8_reject) {
      out.push_back(u'\uFFFD');
      state = utf8_accept;
    }
  }
  return out;
}

bool wstarts_with_nocase(const char16_t* text, const char16_t* prefix) {
  std::size_t text_length = wide_length(text);
  std::size_t prefix_length = wide_length(prefix);
  if (prefix_length == 0) return text_length == 0;
  if (text_length < prefix_length) return false;
  return equal_nocase(text, prefix, prefix_length);
}

bool wends_with_nocase(const char16_t* text, const char16_t* suffix) {
  std::size_t text_length = wide_length(text);
  std::size_t suffix_length = wide_length(suffix);
  if (suffix_length == 0) return text_length == 0;
  if (text_length < suffix_length) return false;
  // Compares the last suffix_length units: "File.TXT" against ".txt" starts at offset 4.
  return equal_nocase(text + (text_length - suffix_length), suffix, suffix_length);
}

const char16_t* wfind_nocase(const char16_t* text, const char16_t* needle) {
  if (!text) return nullptr;
  // Each position is tried as a prefix; an empty needle matches only an empty text, which this
  // loop never visits, so it gives nullptr.
  for (const char16_t* at = text; *at; ++at)
    if (wstarts_with_nocase(at, needle)) return at;
  return nullptr;
}

bool truncate_with_ellipsis(std::u16string& text, std::size_t n) {
  if (n == 0) {
    text.clear();
    return true;
  }
  if (n >= text.size()) return false;
  // One unit is kept free for the ellipsis.
  std::size_t keep = n - 1;
  // Half a surrogate pair would make the text unconvertible.
  if (keep > 0 && is_high_surrogate(text[keep - 1])) --keep;
  text.resize(keep);
  text.push_back(u'\u2026');
  return true;
}

std::string strip_quotes(const std::string& text) {
  std::string out = text;
  // A lone "\"" is emptied by this first test, leaving nothing for the second.
  if (!out.empty() && out.front() == '"') out.erase(0, 1);
  if (!out.empty() && out.back() == '"') out.pop_back();
  return out;
}

}  // namespace pelmo::session
