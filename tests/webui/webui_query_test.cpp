// Reading query strings: each decode policy, each rule by which an argument is
// found, and the readers built on them.
#include "webui/webui_query.hpp"

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <civetweb.h>
#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;

// Each row gives the input and what each of the four policies yields, with "(refused)" standing
// for an empty optional. All policies except decode_percent_only turn "+" into a space. On a bad
// or cut-off escape, decode_until_bad_escape stops before it, decode_or_refuse gives nothing, and
// the other two keep the text as it is.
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
  // An empty optional is shown as the refused marker, so one string column holds both outcomes.
  const auto shown = [&](std::optional<std::string> v) { return v ? *v : std::string(refused); };
  // Worked row "%%41": the first "%" is followed by "%4", not two hex digits. So
  // decode_until_bad_escape gives "", decode_or_refuse refuses, and the lenient policies keep "%"
  // and decode "%41" to "A". Escaped zero bytes and high bytes pass through, and hex digits are
  // read in either case.
  for (const auto& c : cases) {
    EXPECT_EQ(shown(url_decode(c.text, decode_until_bad_escape)), c.until_bad) << c.text;
    EXPECT_EQ(shown(url_decode(c.text, decode_or_refuse)), c.strict) << c.text;
    EXPECT_EQ(shown(url_decode(c.text, decode_leniently)), c.lenient) << c.text;
    EXPECT_EQ(shown(url_decode(c.text, decode_percent_only)), c.percent) << c.text;
  }
}

// A name matches only as a whole pair name, never as a prefix or suffix of another, and the first
// match wins even when empty. With ascii_nocase, "A=1&a=2" gives "1" because "A" now matches
// first. A bare "a" without "=" is no match, a leading "?" stays part of the first name, and a
// value keeps later "=" signs.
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
    // Copies the string_view into an owned string so it compares with the expected optional.
    const auto text = [](std::optional<std::string_view> v) {
      return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
    };
    EXPECT_EQ(text(first_query_value(c.query, c.name)), c.exact) << c.query << " / " << c.name;
    EXPECT_EQ(text(first_query_value(c.query, c.name, name_match::ascii_nocase)), c.nocase)
        << c.query << " / " << c.name;
  }
}

// Returns the raw value of each pair named exactly "t", except one at the very start. In
// "t=0&t=1&x=2&t=%41&t=", "t=0" has no "&" before it and is left out, giving "1", "%41" and "".
// Values are not decoded, "T" and "tt" do not match, and empty segments from "&&" are skipped.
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

// Names and values are decoded into a map where a repeated name keeps its last value. A bad escape
// cuts the value as decode_until_bad_escape does. Pairs with an empty value or no "=" are dropped,
// and a value ends at a second "=" ("a=1=2" gives "1").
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

// Names match without case and values are decoded. A value counts only if it fits with room for a
// terminator: with capacity 10, nine bytes fit and ten do not. An empty value is not found, and
// only the first occurrence counts, so "list=&list=1" is not found. Bad escapes stay as they stand
// ("a+%zz%4" gives "a %zz%4").
TEST(WebApiQuery, ReadQueryVarFollowsTheBufferSize) {
  struct {
    const char* query;
    const char* name;
    std::size_t capacity;
    std::optional<std::string> value;
  } cases[] = {
      {"action=start&list=1", "action", 128, "start"},
      {"ACTION=start", "action", 128, "start"},
      {"x=1&list=12", "list", 10, "12"},
      {"list=123456789", "list", 10, "123456789"},
      {"list=1234567890", "list", 10, std::nullopt},
      {"list=%31%32%33%34%35%36%37%38%39", "list", 10, "123456789"},
      {"list=", "list", 10, std::nullopt},
      {"list=&list=1", "list", 10, std::nullopt},
      {"other=1", "list", 10, std::nullopt},
      {"alist=1", "list", 10, std::nullopt},
      {"p=a%26b", "p", 10, "a&b"},
      {"p=a+%zz%4", "p", 10, "a %zz%4"},
      {"p=%00", "p", 10, "\0"s},
      {nullptr, "list", 10, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string value;
    const bool found = read_query_var(c.query, c.name, c.capacity, value);
    EXPECT_EQ(found ? std::optional<std::string>(value) : std::nullopt, c.value)
        << (c.query ? c.query : "(null)");
    // mg_get_var takes the query's length, so the null case is checked only against
    // read_query_var.
    if (c.query == nullptr) continue;
    // The server library's own reader gives the same.
    std::vector<char> buffer(c.capacity);
    const int length =
        mg_get_var(c.query, std::strlen(c.query), c.name, buffer.data(), buffer.size());
    // Only a positive length counts as found, matching read_query_var's treatment of an empty
    // value as absent.
    EXPECT_EQ(
        length > 0 ? std::optional<std::string>(std::string(buffer.data(), length)) : std::nullopt,
        c.value)
        << c.query;
  }
}

// Unlike read_query_var, an empty value is found here, and an absent name is told apart from a
// value that does not fit. With capacity 6, "12345" fits and "123456" is too long, even when it
// arrives as six escapes. Any result other than found empties the output, as the "stale" start
// value shows.
TEST(WebApiQuery, ReadQueryVarStatusTellsAbsentFromTooLong) {
  struct {
    const char* query;
    std::size_t capacity;
    query_var status;
    const char* value;
  } cases[] = {
      {"l=i&c=2", 300, query_var::found, "i"},
      {"L=%41", 300, query_var::found, "A"},
      {"l=&c=2", 300, query_var::found, ""},
      {"c=2", 300, query_var::absent, ""},
      {"l=123456", 6, query_var::too_long, ""},
      {"l=12345", 6, query_var::found, "12345"},
      {"l=%31%32%33%34%35%36", 6, query_var::too_long, ""},
  };
  for (const auto& c : cases) {
    std::string value = "stale";
    EXPECT_EQ(read_query_var_status(c.query, "l", c.capacity, value), c.status) << c.query;
    EXPECT_EQ(value, c.value) << c.query;
    // The server library tells the same three cases apart (-1 absent, -2 too long).
    std::vector<char> buffer(c.capacity);
    const int length = mg_get_var(c.query, std::strlen(c.query), "l", buffer.data(), buffer.size());
    // Zero or more counts as found, which covers the empty value.
    const query_var library = length == -1   ? query_var::absent
                              : length == -2 ? query_var::too_long
                                             : query_var::found;
    EXPECT_EQ(library, c.status) << c.query;
  }
  std::string value;
  // A null query reads as absent, not as an error.
  EXPECT_EQ(read_query_var_status(nullptr, "l", 300, value), query_var::absent);
}

// Returns the raw value of the first pair whose name matches exactly and case-sensitively. A
// missing, empty or bare name all give "", so they cannot be told apart. Values are not decoded,
// and empty segments from "&&" are skipped.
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
  // The const char* overload treats a null query as empty.
  EXPECT_EQ(query_arg(static_cast<const char*>(nullptr), "a"), "");
}

// Reads an optional sign and leading digits, gives 0 when there are none, and clamps an
// overflowing number to the 32-bit maximum.
TEST(WebApiQuery, LeadingInt) {
  EXPECT_EQ(leading_int("12abc"), 12);
  EXPECT_EQ(leading_int("abc"), 0);
  EXPECT_EQ(leading_int("-3"), -3);
  EXPECT_EQ(leading_int("99999999999999999999"), 2147483647);
}

}  // namespace
