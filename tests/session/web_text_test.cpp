// The text of the web: each percent-decoding policy and the encoder, each rule by
// which a query argument is found, base64 both ways, multipart bodies and cookies.
#include "session/web_text.hpp"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace pelmo::session {

namespace {

using namespace std::string_literals;

// The policies differ on '+' and on a malformed escape. decode_until_bad_escape keeps what was
// decoded before the first bad '%', decode_or_refuse returns nullopt, decode_leniently copies the
// bad escape as it stands, and decode_percent_only does the same but also leaves '+' alone. For
// example, in "%%41" the first '%' is followed by "%4", which is not a valid escape, so decoding
// until the bad escape gives "", while the lenient policies keep '%' and decode "%41" to "A".
TEST(WebApiQuery, DecodePolicies) {
  const char* const refused = "(refused)";
  struct {
    std::string text;
    std::string until_bad;  // decode_until_bad_escape
    std::string strict;     // decode_or_refuse
    std::string lenient;    // decode_leniently
    std::string percent;    // decode_percent_only
  } cases[] = {
      {"plain", "plain", "plain", "plain", "plain"},
      {"a%41%62", "aAb", "aAb", "aAb", "aAb"},
      {"%4a%4A", "JJ", "JJ", "JJ", "JJ"},
      {"x+y", "x y", "x y", "x y", "x+y"},
      {"%2B+", "+ ", "+ ", "+ ", "++"},
      {"ab%zzcd", "ab", refused, "ab%zzcd", "ab%zzcd"},
      {"ab%4", "ab", refused, "ab%4", "ab%4"},
      {"ab%", "ab", refused, "ab%", "ab%"},
      {"%%41", "", refused, "%A", "%A"},
      {"a%00b", "a\0b"s, "a\0b"s, "a\0b"s, "a\0b"s},
      {"%ff", "\xff", "\xff", "\xff", "\xff"},
      {"", "", "", "", ""},
  };
  // A nullopt result is mapped to the marker so that one string column can hold refusals too.
  const auto shown = [&](std::optional<std::string> v) { return v ? *v : std::string(refused); };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(url_decode(c.text, decode_until_bad_escape)), c.until_bad) << c.text;
    EXPECT_EQ(shown(url_decode(c.text, decode_or_refuse)), c.strict) << c.text;
    EXPECT_EQ(shown(url_decode(c.text, decode_leniently)), c.lenient) << c.text;
    EXPECT_EQ(shown(url_decode(c.text, decode_percent_only)), c.percent) << c.text;
  }
}

// A name must equal the whole piece before its first '=': suffixes and prefixes of other names do
// not match, a piece with no '=' never matches, and a leading '?' is part of the name. The value
// runs to the next '&' and may contain further '='. With ascii_nocase, "A=1" is the first match.
TEST(WebApiQuery, FirstValueMatchesWholeNamesOnly) {
  struct {
    const char* query;
    const char* name;
    std::optional<std::string> exact;
    std::optional<std::string> nocase;
  } cases[] = {
      {"ih=ab&file=2", "file", "2", "2"},
      {"ih=ab&file=2", "ile", std::nullopt, std::nullopt},  // a suffix of another name
      {"xfile=3&file=4", "file", "4", "4"},
      {"files=2&file=1", "file", "1", "1"},  // a prefix of another name
      {"a=1&a=2", "a", "1", "1"},            // the first of repeated names
      {"a=&a=2", "a", "", ""},               // even when empty
      {"A=1&a=2", "a", "2", "1"},
      {"a", "a", std::nullopt, std::nullopt},
      {"?a=1", "a", std::nullopt, std::nullopt},
      {"a=x=y&b", "a", "x=y", "x=y"},
      {"", "a", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto text = [](std::optional<std::string_view> v) {
      return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
    };
    EXPECT_EQ(text(first_query_value(c.query, c.name)), c.exact) << c.query << " / " << c.name;
    EXPECT_EQ(text(first_query_value(c.query, c.name, name_match::ascii_nocase)), c.nocase)
        << c.query << " / " << c.name;
  }
}

// Only pieces that follow an '&' count, so the opening "t=0" is skipped even though its name
// matches. The name is matched exactly ("tt" and "T" are passed over), and values come back
// undecoded.
TEST(WebApiQuery, ValuesAfterAmpersandAreEveryRawValueButTheLeadingOne) {
  struct {
    const char* query;
    std::vector<std::string> values;
  } cases[] = {
      {"t=0&t=1&x=2&t=%41&t=", {"1", "%41", ""}},
      {"a&tt=1&T=2&t=3", {"3"}},
      {"&t=a=b&&t=c", {"a=b", "c"}},
      {"t=1", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (std::string_view v : values_after_ampersand(c.query, "t")) got.emplace_back(v);
    EXPECT_EQ(got, c.values) << c.query;
  }
}

// A later duplicate overwrites an earlier one. A value stops at a bad escape as in
// decode_until_bad_escape ("ab%zzcd" gives "ab") and at a second '=' ("a=1=2" gives "1", where
// first_query_value keeps "x=y"). Pieces with an empty value, with no '=' or that are empty are
// left out of the map.
TEST(WebApiQuery, ParseQueryArgs) {
  using args = std::map<std::string, std::string>;
  struct {
    std::string query;
    args expected;
  } cases[] = {
      {"a=1&b=two", {{"a", "1"}, {"b", "two"}}},
      {"a=1&a=2", {{"a", "2"}}},
      {"a=x+y%20z", {{"a", "x y z"}}},
      {"a=ab%zzcd&b=1", {{"a", "ab"}, {"b", "1"}}},
      {"a=ab%4", {{"a", "ab"}}},
      {"a=&b&&c=3", {{"c", "3"}}},
      {"a=1=2", {{"a", "1"}}},
      {"a=%00", {{"a", "\0"s}}},
      {"ba=1&a=2", {{"ba", "1"}, {"a", "2"}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_query_args(c.query), c.expected) << c.query;
}

// A missing name, a bare name and an empty value all give "", so callers cannot tell them apart; a
// null C string also gives "".
TEST(WebApiQuery, QueryArgReadsRawValues) {
  struct {
    const char* query;
    const char* name;
    const char* expected;
  } cases[] = {
      {"ih=ab&file=2", "file", "2"},
      {"ih=ab&file=2", "ile", ""},  // a suffix of another name
      {"xfile=3&file=4", "file", "4"},
      {"file=1&files=2", "files", "2"},
      {"files=2&file=1", "file", "1"},  // a prefix of another name
      {"a=%41", "a", "%41"},            // not decoded
      {"a=1+2", "a", "1+2"},
      {"a=1&a=2", "a", "1"},  // first occurrence
      {"b=2&a=1&a=3", "a", "1"},
      {"a=&b=2", "a", ""},  // empty
      {"b=2&a=", "a", ""},
      {"b=2", "a", ""},  // missing
      {"", "a", ""},
      {"a", "a", ""},
      {"A=1", "a", ""},  // case-sensitive
      {"x=1&&a=5", "a", "5"},
      {"a=x=y&b=1", "a", "x=y"},
      {"?a=1", "a", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(query_arg(std::string_view(c.query), c.name), c.expected)
        << c.query << " / " << c.name;
  }
  EXPECT_EQ(query_arg(static_cast<const char*>(nullptr), "a"), "");
}

TEST(WebApiQuery, LeadingInt) {
  EXPECT_EQ(leading_int("12abc"), 12);
  EXPECT_EQ(leading_int("abc"), 0);
  EXPECT_EQ(leading_int("-3"), -3);
  // A value too large for int is clamped to 2147483647 rather than wrapping.
  EXPECT_EQ(leading_int("99999999999999999999"), 2147483647);
}

// With bare_piece::ends_scan, the first piece without '=' (including the empty piece between "&&")
// stops the search, so a name after it is never found.
TEST(WebText, RelayScanEndsAtABarePiece) {
  struct {
    std::string query, name;
    std::optional<std::string> value;
  } cases[] = {
      {"user=x", "user", "x"},
      {"a=1&pub=123&b=2", "pub", "123"},
      {"pubx=1&pub=2", "pub", "2"},
      {"a=1&stop&pub=2", "pub", std::nullopt},  // the scan ends at a piece without "="
      {"a=1&&pub=2", "pub", std::nullopt},
      {"pub=%41", "pub", "%41"},  // values stay as they came
      {"", "pub", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto value = first_query_value(c.query, c.name, name_match::exact, bare_piece::ends_scan);
    EXPECT_EQ(value ? std::optional<std::string>(*value) : std::nullopt, c.value) << c.query;
  }
  // Without the relay's rule the scan goes on.
  EXPECT_EQ(first_query_value("a=1&stop&pub=2", "pub").value_or(""), "2");
}

TEST(WebText, PercentEncodingRoundTrips) {
  // Letters, digits and "~._-" stay as they are, and so does every character in the optional
  // second argument (here '/'); other bytes become '%' with two uppercase hex digits.
  EXPECT_EQ(percent_encode("a b&c=d/e~f.g-h_i"), "a%20b%26c%3Dd%2Fe~f.g-h_i");
  EXPECT_EQ(percent_encode("/a b/", "/"), "/a%20b/");
  EXPECT_EQ(percent_encode("line\r\nX+y"), "line%0D%0AX%2By");
  const std::string every_byte = [] {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    return bytes;
  }();
  // All 256 byte values survive encoding then decoding; decode_percent_or_refuse refuses a bad
  // escape but keeps '+' literally, unlike the form-style policies.
  EXPECT_EQ(url_decode(percent_encode(every_byte), decode_percent_or_refuse), every_byte);
  EXPECT_EQ(url_decode("a%zz", decode_percent_or_refuse), std::nullopt);
  EXPECT_EQ(url_decode("a+b", decode_percent_or_refuse), "a+b");
}

TEST(WebText, Base64) {
  struct {
    std::string bytes, text;
  } pairs[] = {{"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {"\xfb\xff\xfe", "+//+"}};
  for (const auto& p : pairs) {
    EXPECT_EQ(base64_encode(p.bytes), p.text);
    // The output starts out stale so that a successful decode is seen to replace it entirely, even
    // with an empty result.
    std::string decoded = "stale";
    EXPECT_TRUE(base64_decode(p.text, decoded)) << p.text;
    EXPECT_EQ(decoded, p.bytes);
  }
  // The strict decoder refuses every fault and leaves its output alone.
  for (const char* bad : {"YQ=", "Y===", "YQ==YQ==", "YR==", "YWJ=", "YW J", "YWJj\n", "=YWJ"}) {
    // The bad inputs are, in order: a short group, too much padding, data after padding, nonzero
    // leftover bits in the last character before '=' (for "YR==" and "YWJ="), an inner blank, a
    // trailing newline, and leading padding.
    std::string out = "kept";
    EXPECT_FALSE(base64_decode(bad, out)) << bad;
    EXPECT_EQ(out, "kept");
  }
  // The URL-safe form swaps '+' and '/' for '-' and '_' and drops the padding, as "a" becoming
  // "YQ" shows.
  EXPECT_EQ(url_safe_base64(std::string("\xfb\xff\xfe", 3)), "-__-");
  EXPECT_EQ(url_safe_base64("a"), "YQ");
}

TEST(WebText, TrimmedBase64AllowsBlanksAroundStrictBase64Only) {
  std::string bytes;
  EXPECT_TRUE(base64_decode_trimmed("QQ==", bytes));
  EXPECT_EQ(bytes, "A");
  // As in the strict decoder, nonzero leftover bits before the padding are refused.
  EXPECT_FALSE(base64_decode_trimmed("QR==", bytes));
  EXPECT_TRUE(base64_decode_trimmed("QUI=", bytes));
  EXPECT_EQ(bytes, "AB");
  EXPECT_FALSE(base64_decode_trimmed("QUJ=", bytes));
  EXPECT_FALSE(base64_decode_trimmed("Q===", bytes));
  EXPECT_FALSE(base64_decode_trimmed("QQ==QUJD", bytes));
  EXPECT_FALSE(base64_decode_trimmed("QUJ", bytes));
  // Unlike the strict decoder, which accepts "", an empty or all-blank input is refused here.
  EXPECT_FALSE(base64_decode_trimmed("  ", bytes));
  EXPECT_FALSE(base64_decode_trimmed("", bytes));
  EXPECT_FALSE(base64_decode_trimmed("QU JD", bytes));
  EXPECT_TRUE(base64_decode_trimmed(" QUJD\n", bytes));
  EXPECT_EQ(bytes, "ABC");
  // Only blanks at the two ends are skipped (space, tab, CR, LF, form feed, vertical tab); a blank
  // inside the text is still refused.
  EXPECT_TRUE(base64_decode_trimmed("\t\r\f\vQUJD \n", bytes));
  EXPECT_EQ(bytes, "ABC");
}

TEST(WebText, LenientBase64DecodesOnlyInputsLongerThanThreeCharacters) {
  // Any input shorter than four characters decodes to nothing. Otherwise every character outside
  // the alphabet, including blanks, newlines and high bytes, is skipped wherever it appears, so
  // "!!!!" is long enough but still yields nothing.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"", ""},
      {"YQ=", ""},  // three characters: too short
      {"YWJj", "abc"},
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {base64_encode("admin:secret"), "admin:secret"},
      {"YW*J!j", "abc"},  // characters outside the alphabet are passed over
      {"dXNl cjpw\nYXNz", "user:pass"},
      {std::string("\xff\xfe\x80YWJj", 7), "abc"},
      {"!!!!", ""},
      {base64_encode(std::string("a\0b", 3)), std::string("a\0b", 3)},
  };
  for (const auto& [in, out] : table) EXPECT_EQ(base64_decode_lenient(in), out) << in;
}

TEST(WebText, MultipartParts) {
  const std::string body =
      "preamble\r\n--b0\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\nT\r\n"
      "--b0\r\ncontent-disposition: form-data; filename=\"f\"\r\n\r\nfile\r\n"
      "--b0\r\nContent-Type: text/plain\r\nContent-Disposition: form-data; name=\"action\"\r\n\r\n"
      "stop\r\n--b0--\r\nepilogue";
  // The boundary is the value of the boundary= parameter, ending at the next ';'; a type with no
  // such parameter gives "", as checked at the end.
  const std::string boundary = multipart_boundary("multipart/form-data; boundary=b0; x=y");
  EXPECT_EQ(boundary, "b0");
  // The preamble before the first delimiter and the epilogue after "--b0--" are ignored. Header
  // names match regardless of case ("content-disposition", and "content-type" looked up in
  // lowercase), and a body is the bytes between the blank line and the CRLF before the next
  // delimiter.
  const auto parts = multipart_parts(body, boundary);
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 3u);
  EXPECT_EQ(part_field_name((*parts)[0].headers), "token");
  EXPECT_EQ((*parts)[0].body, "T");
  EXPECT_EQ(part_field_name((*parts)[1].headers), "");  // "filename" is not "name"
  EXPECT_EQ((*parts)[1].body, "file");
  EXPECT_EQ(part_header((*parts)[2].headers, "content-type"), "text/plain");
  EXPECT_EQ(part_field_name((*parts)[2].headers), "action");
  EXPECT_EQ((*parts)[2].body, "stop");
  // A last part without its closing delimiter runs to the end of the body.
  const auto open = multipart_parts("--b0\r\nX: 1\r\n\r\nrest", "b0");
  ASSERT_TRUE(open);
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ((*open)[0].body, "rest");
  // A body with no delimiter, or an empty boundary, yields no result at all rather than an empty
  // list.
  EXPECT_FALSE(multipart_parts("no parts", "b0"));
  EXPECT_FALSE(multipart_parts(body, ""));
  EXPECT_EQ(multipart_boundary("multipart/form-data"), "");
}

TEST(WebText, Cookies) {
  struct {
    std::string header, separators, value;
  } cases[] = {
      {"GUID=abc", ";", "abc"},
      {"a=1;GUID=", ";", ""},
      {"GUIDx=abc; GUID=def", ";", "def"},
      {"a=GUID=abc", ";", ""},
      {"x=1; GUID=abc ; y=2", ";", "abc"},
      {"x=1&GUID=abc", ";&", "abc"},
      {"x=1&GUID=abc", ";", ""},
      {"XGUID=abc; GUIDX=d", ";", ""},
      {"GUID=", ";", ""},
      {"", ";", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cookie_value(c.header, "GUID", c.separators), c.value) << c.header;
}

TEST(base64, encodes_with_padding) {
  // Three input bytes give four characters; one leftover byte is padded with "==" and two leftover
  // bytes with "=", as "foob" and "fo" show.
  struct {
    const char* in;
    const char* out;
  } const cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"user:password", "dXOdmcazLCVlf29zKA=="},
      {"\xff\xfe\xfd", "//79"},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_encode(c.in), c.out) << c.in;
}

}  // namespace

}  // namespace pelmo::session
