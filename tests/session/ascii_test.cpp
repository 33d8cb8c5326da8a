/*
 * Checks the ASCII-only, case-insensitive comparison helpers and the strict decimal parser with
 * table rows.
 */
#include "session/ascii.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace pelmo::session {

namespace {

TEST(Ascii, CaseBlindComparisons) {
  struct row {
    const char* text;
    const char* other;
    bool equal, prefix, suffix;
  };
  // An empty other string is a prefix and a suffix of any text, and it equals only the empty text.
  // An other string longer than the text never matches.
  const row rows[] = {
      {"Content-Length", "content-length", true, true, true},
      {"/GUI/index.html", "/gui/", false, true, false},
      {"Movie.TORRENT", ".torrent", false, false, true},
      {"magnet:?xt", "MAGNET:", false, true, false},
      {"abc", "", false, true, true},
      {"", "", true, true, true},
      {"ab", "abc", false, false, false},
      {"a[", "A{", false, false, false},              // only letters fold: '[' is not '{'
      {"\xc3\x84", "\xc3\xa4", false, false, false},  // no folding beyond ASCII
  };
  for (const row& r : rows) {
    EXPECT_EQ(equals_nocase(r.text, r.other), r.equal) << r.text << " / " << r.other;
    EXPECT_EQ(starts_with_nocase(r.text, r.other), r.prefix) << r.text << " / " << r.other;
    EXPECT_EQ(ends_with_nocase(r.text, r.other), r.suffix) << r.text << " / " << r.other;
  }
  EXPECT_EQ(ascii_lower(std::string("HTTPS+Gzip-1")), "https+gzip-1");
}

TEST(Ascii, ParseDecimalTakesDigitsOnly) {
  // Leading zeros are accepted and values up to INT64_MAX parse. One more than INT64_MAX is
  // rejected, and so are signs, spaces, trailing letters and a hex prefix.
  const std::vector<std::pair<const char*, std::optional<std::int64_t>>> table = {
      {"0", 0},
      {"12", 12},
      {"0012", 12},
      {"65535", 65535},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"3x", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& [text, value] : table) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_decimal(text), value);
  }
}

}  // namespace

}  // namespace pelmo::session
