/*
 * Checks the UTF-8 and UTF-16 text helpers in session/utf_text.hpp, mostly through case tables.
 * is_valid_utf8 is the reference: every sequence it rejects must make the strict utf8_to_wide
 * throw std::range_error, and the lenient form replaces rejected bytes instead. The strict
 * conversions must round-trip valid text in both directions and stop at the first zero unit.
 * Escaped log text must itself be valid UTF-8 with no line breaks, and truncation must never split
 * a surrogate pair. The remaining tests cover ASCII-only case-blind matching and quote stripping.
 */
#include "session/utf_text.hpp"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace pelmo::session {

namespace {

// The table shows what is rejected: overlong forms, encoded surrogates, code points above
// U+10FFFF, lead bytes 0xC0, 0xC1 and 0xF5 and above, lone or missing continuation bytes, and a
// sequence cut off at the end; a zero byte counts as a valid character.
TEST(Utf8, ValidityTable) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain ascii", true},
      {"gr\xC3\xBC\xC3\x9F", true},    // two-byte sequences
      {"\xE2\x82\xAC", true},          // three bytes
      {"\xF0\x9F\x98\x80", true},      // four bytes (U+1F600)
      {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF
      {std::string("a\0b", 3), true},  // zero is a character
      {"\xC0\x80", false},             // overlong zero
      {"a\xC0", false},                // 0xC0 anywhere
      {"\xC1\xBF", false},             // overlong
      {"\xE0\x80\xAF", false},         // overlong three bytes
      {"\xF0\x80\x80\xAF", false},     // overlong four bytes
      {"\xED\xA0\x80", false},         // encoded surrogate
      {"\xF4\x90\x80\x80", false},     // above U+10FFFF
      {"\xF5\x80\x80\x80", false},     // lead byte out of range
      {"\x80", false},                 // lone continuation
      {"\xC3\x28", false},             // continuation missing
      {"\xFF", false},
      {"ab\xC3", false},  // ends inside a sequence
      {"\xE2\x82", false},
      {"\xF0\x9F\x98", false},
  };
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(is_valid_utf8(text), valid) << ::testing::PrintToString(text);
    if (!valid) {
      // Strict conversion is tied to the validity check: any text judged invalid must throw rather
      // than convert partly.
      EXPECT_THROW(utf8_to_wide(text), std::range_error) << ::testing::PrintToString(text);
    }
  }
}

// Texts are checked eight bytes at a time: a byte outside ASCII is found in
// every position of a word and of the shorter last one.
TEST(Utf8, ByteOutsideAsciiFoundAnywhere) {
  // Sizes 1 to 17 cover two full eight-byte words plus a one-byte tail; for example, size 17 with
  // `at` 16 puts the byte in the tail, and `at` 7 makes the two-byte sequence straddle the
  // boundary between words.
  for (std::size_t size = 1; size <= 17; ++size) {
    for (std::size_t at = 0; at < size; ++at) {
      std::string text(size, 'x');
      text[at] = '\x80';
      EXPECT_FALSE(is_valid_utf8(text)) << size << " " << at;
      if (at + 1 < size) {
        text[at] = '\xC3';
        text[at + 1] = '\xA9';
        EXPECT_TRUE(is_valid_utf8(text)) << size << " " << at;
      }
    }
  }
}

TEST(Utf8, LenientConversionReplacesInvalidSequences) {
  // Each rejected byte becomes one U+FFFD, and the byte that proves a sequence wrong is consumed
  // with it. For example, "\xE2\x41x" loses the 'A' and gives U+FFFD then 'x', while a sequence
  // that is merely unfinished at the end is dropped without a replacement.
  const std::pair<std::string, std::u16string> cases[] = {
      {"a\xFF"
       "b",
       u"a\uFFFDb"},
      {"a\xE2\x82", u"a"},                // unfinished at the end: dropped
      {"\xC0\x80", u"\uFFFD\uFFFD"},      // each rejected byte is consumed
      {"\xE2\x41x", u"\uFFFDx"},          // the byte that rejects is consumed too
      {"\xED\xA0\x80", u"\uFFFD\uFFFD"},  // 0xED then 0xA0 rejects, 0x80 rejects alone
      {"\xE2\x82\xAC", u"\u20AC"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},  // surrogate pair
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      {"", u""},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(utf8_to_wide_lenient(text), expected) << ::testing::PrintToString(text);
}

TEST(Utf8, StrictConversionsRoundTrip) {
  // The cases include U+FFFD itself, the first supplementary code point U+10000 and the last,
  // U+10FFFF, so the surrogate-pair boundaries are crossed in both directions.
  const std::pair<std::string, std::u16string> cases[] = {
      {"", u""},
      {"magnet:?xt=urn", u"magnet:?xt=urn"},
      {"\xC3\xA4\xC3\xB6\xC3\xBC", u"\u00E4\u00F6\u00FC"},
      {"\xE2\x80\xA6\xEF\xBF\xBD", u"\u2026\uFFFD"},
      {"\xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF", u"\U0001F600 \U0010FFFF"},
      {"\xF0\x90\x80\x80", u"\U00010000"},
  };
  for (const auto& [utf8, utf16] : cases) {
    EXPECT_EQ(utf8_to_wide(utf8), utf16) << utf8;
    EXPECT_EQ(wide_to_utf8(utf16), utf8) << utf8;
  }
}

TEST(Utf8, StrictConversionsStopAtZero) {
  // The invalid byte or lone surrogate after the zero is never examined, so nothing throws; this
  // differs from the validity check and from the lenient conversion, which both keep an embedded
  // zero.
  EXPECT_EQ(utf8_to_wide(std::string("ab\0\xFF", 4)), u"ab");
  EXPECT_EQ(wide_to_utf8(std::u16string(u"ab\0\xD800", 4)), "ab");
}

// A high surrogate not followed by a low one, a lone low surrogate, and a low-before-high pair are
// all refused by wide_to_utf8.
TEST(Utf8, UnpairedSurrogatesThrow) {
  const std::u16string cases[] = {
      std::u16string(1, char16_t(0xD800)), std::u16string(1, char16_t(0xDC00)),
      std::u16string{u'a', char16_t(0xD83D), u'b'},
      std::u16string{char16_t(0xDE00), char16_t(0xD83D)},  // reversed pair
  };
  for (const std::u16string& text : cases) EXPECT_THROW(wide_to_utf8(text), std::range_error);
}

// Controls, DEL, backslash and C1 characters such as U+0085 are written as escapes, and so is
// every byte of a broken sequence; well-formed characters outside ASCII pass through unchanged.
TEST(Utf8, PrintableLogTextEscapesControlsAndBrokenSequences) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain name 1.0 [x]", "plain name 1.0 [x]"},
      {"evil\r\n[2026-01-01] [webui] [info] forged",
       "evil\\r\\n[2026-01-01] [webui] [info] forged"},
      {"tab\there", "tab\\there"},
      {"back\\slash", "back\\\\slash"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x1b[31mred\x7f", "\\x1B[31mred\\x7F"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"c1 \xc2\x85 nel", "c1 \\xC2\\x85 nel"},
      {"bad \xff\xfe", "bad \\xFF\\xFE"},
      {"cut \xe2\x82", "cut \\xE2\\x82"},
      {"lone \xc3(", "lone \\xC3("},
      {"overlong \xc0\xaf", "overlong \\xC0\\xAF"},
      {"surrogate \xed\xa0\x80", "surrogate \\xED\\xA0\\x80"},
  };
  for (const auto& [text, expected] : cases) {
    const std::string out = printable_log_text(text);
    EXPECT_EQ(out, expected) << expected;
    EXPECT_TRUE(is_valid_utf8(out)) << expected;
    // Beyond the exact text, the output must be valid UTF-8 with no CR or LF, so one log line can
    // never be split or forged by its content.
    EXPECT_EQ(out.find_first_of("\r\n"), std::string::npos) << expected;
  }
}

TEST(CaseBlind, StartsAndEndsWith) {
  struct affix_case {
    const char16_t* text;
    const char16_t* affix;
    bool starts;
    bool ends;
  };
  // Only ASCII letters fold: 'Ä' does not match 'ä', and '[' is not treated as an uppercase '{'
  // even though the two differ by the same bit as letters of different case. A null text behaves
  // like an empty one.
  const affix_case cases[] = {
      {u"Magnet:?xt=urn:btih", u"magnet:?", true, false},
      {u"MAGNET:?", u"magnet:?", true, true},
      {u"file.TORRENT", u".torrent", false, true},
      {u"", u"", true, true},
      {u"text", u"", false, false},  // an empty affix matches only an empty text
      {u"ab", u"abc", false, false},
      {u"\u00C4bc", u"\u00E4", false, false},  // only ASCII letters fold
      {u"[x]", u"{", false, false},            // '[' is not a capital '{'
      {nullptr, u"", true, true},
  };
  for (const affix_case& c : cases) {
    EXPECT_EQ(wstarts_with_nocase(c.text, c.affix), c.starts);
    EXPECT_EQ(wends_with_nocase(c.text, c.affix), c.ends);
  }
}

TEST(CaseBlind, Find) {
  const char16_t* text = u"Software PELMO pelmo";
  // The first case-blind match is the uppercase "PELMO" at offset 9, not the later lowercase one.
  EXPECT_EQ(wfind_nocase(text, u"pelmo"), text + 9);
  EXPECT_EQ(wfind_nocase(text, u"WARE"), text + 4);
  EXPECT_EQ(wfind_nocase(text, u"pelmora"), nullptr);
  // Unlike std::string::find, an empty needle finds nothing, even in an empty text, and a null
  // text gives null.
  EXPECT_EQ(wfind_nocase(text, u""), nullptr);
  EXPECT_EQ(wfind_nocase(u"", u""), nullptr);
  EXPECT_EQ(wfind_nocase(nullptr, u"a"), nullptr);
}

TEST(Truncate, CutsWithAnEllipsis) {
  struct cut_case {
    std::u16string text;
    std::size_t n;
    std::u16string expected;
    bool changed;
  };
  // `n` is the largest length kept, ellipsis included: with n 4, ten characters become three plus
  // U+2026. "ab😀cd" is six units; with n 4 the cut would fall inside the pair, so the pair is
  // dropped and "ab…" is three units, while n 5 keeps the pair.
  const cut_case cases[] = {
      {u"0123456789", 4, u"012\u2026", true},
      {u"0123456789", 10, u"0123456789", false},
      {u"0123456789", 11, u"0123456789", false},
      {u"0123456789", 9, u"01234567\u2026", true},
      {u"0123456789", 1, u"\u2026", true},
      {u"0123456789", 0, u"", true},
      {u"", 0, u"", true},
      {u"", 3, u"", false},
      // A surrogate pair is kept whole or dropped whole.
      {u"ab\U0001F600cd", 4, u"ab\u2026", true},
      {u"ab\U0001F600cd", 5, u"ab\U0001F600\u2026", true},
  };
  for (const cut_case& c : cases) {
    std::u16string text = c.text;
    EXPECT_EQ(truncate_with_ellipsis(text, c.n), c.changed) << c.n;
    EXPECT_EQ(text, c.expected) << c.n;
    // Whatever the cut, the result must still convert strictly, so no lone surrogate is ever left
    // behind.
    EXPECT_NO_THROW(wide_to_utf8(text));
  }
}

TEST(StripQuotes, RemovesOneQuoteAtEachEnd) {
  // At most one quote comes off each end: ""a"" keeps its inner quotes, a single quote alone
  // becomes empty, and a quote in the middle stays.
  const std::pair<std::string, std::string> cases[] = {
      {"\"C:/x\"", "C:/x"},   {"\"", ""}, {"\"\"", ""},     {"\"a", "a"}, {"a\"", "a"},
      {"\"\"a\"\"", "\"a\""}, {"", ""},   {"a\"b", "a\"b"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(strip_quotes(text), expected) << text;
}

}  // namespace

}  // namespace pelmo::session
