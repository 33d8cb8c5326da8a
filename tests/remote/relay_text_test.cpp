/*
 * Tests the relay's text helpers: looking up query arguments, finding the GUID cookie, reading
 * multipart form fields after taking the boundary from a Content-Type value, URL-safe Base64, and
 * the counter-mode cipher that relayed requests and answers pass through.
 */
#include "remote/relay_text.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "remote/srp_math.hpp"

namespace {

// Each row gives a query, the argument sought, the value expected and whether the argument counts
// as present. A missing argument also yields an empty value, so presence is checked on its own.
// "pubx=1&pub=2" shows that a name matches only whole, never by prefix.
TEST(RelayText, QueryArguments) {
  struct {
    std::string query, name, value;
    bool present;
  } cases[] = {
      {"user=x", "user", "x", true},
      {"a=1&pub=123&b=2", "pub", "123", true},
      {"pubx=1&pub=2", "pub", "2", true},
      {"a=1&stop&pub=2", "pub", "", false},  // the scan ends at a piece without "="
      {"pub=%41", "pub", "%41", true},       // values stay as they came
      {"", "pub", "", false},
  };
  for (const auto& c : cases) {
    // Each failure is tagged with its query, so a failing row can be told apart from the others.
    SCOPED_TRACE(c.query);
    EXPECT_EQ(remote::relay_arg(c.query, c.name), c.value);
    EXPECT_EQ(remote::has_relay_arg(c.query, c.name), c.present);
  }
}

// The name counts at the start, after "; " or after "&", but only as a whole name: "XGUID" gives
// nothing.
TEST(RelayText, GuidCookie) {
  EXPECT_EQ(remote::guid_cookie("GUID=abc"), "abc");
  EXPECT_EQ(remote::guid_cookie("x=1; GUID=abc; y=2"), "abc");
  EXPECT_EQ(remote::guid_cookie("x=1&GUID=abc"), "abc");
  EXPECT_EQ(remote::guid_cookie("XGUID=abc"), "");
  EXPECT_EQ(remote::guid_cookie(""), "");
}

// Of the three parts, the one whose Content-Disposition has no name is skipped. A part with
// another header before its Content-Disposition still counts. The boundary must come out as "b0",
// ending at the ";" before "x=y".
TEST(RelayText, Multipart) {
  const std::string body =
      "--b0\r\nContent-Disposition: form-data; name=\"token\"\r\n\r\nT\r\n"
      "--b0\r\nContent-Disposition: form-data\r\n\r\nskipped\r\n"
      "--b0\r\nContent-Type: text/plain\r\nContent-Disposition: form-data; name=\"action\"\r\n\r\n"
      "stop\r\n--b0--\r\n";
  std::vector<remote::form_field> fields;
  ASSERT_TRUE(remote::parse_multipart(
      body, remote::multipart_boundary("multipart/form-data; boundary=b0; x=y"), fields));
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0].name, "token");
  EXPECT_EQ(fields[0].value, "T");
  EXPECT_EQ(fields[1].name, "action");
  EXPECT_EQ(fields[1].value, "stop");
  fields.clear();
  // A body with no boundary line fails to parse rather than succeeding with no fields.
  EXPECT_FALSE(remote::parse_multipart("no parts", "b0", fields));
}

TEST(RelayText, UrlSafeBase64) {
  EXPECT_EQ(remote::url_safe_base64(std::string("\xfb\xff\xfe", 3)), "-__-");
  // No "=" padding is added: standard Base64 of a single byte would end in two padding characters.
  EXPECT_EQ(remote::url_safe_base64("a"), "YQ");
}

// Encrypting twice gives the input back; the two directions differ; the
// sequence moves the keystream by whole blocks.
TEST(RelayCtr, DirectionsAndSequences) {
  remote::digest key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const std::string plain(40, 'a');
  std::string answer = plain;
  remote::relay_ctr_crypt(answer, key, 5, remote::relay_direction::answer);
  EXPECT_NE(answer, plain);
  std::string back = answer;
  remote::relay_ctr_crypt(back, key, 5, remote::relay_direction::answer);
  EXPECT_EQ(back, plain);
  std::string request = plain;
  remote::relay_ctr_crypt(request, key, 5, remote::relay_direction::request);
  EXPECT_NE(request, answer);
  // Dropping the first 16 bytes and raising the sequence by one gives the tail of the first
  // answer. So one sequence step equals one 16-byte block of keystream.
  std::string later = plain.substr(16);
  remote::relay_ctr_crypt(later, key, 6, remote::relay_direction::answer);
  EXPECT_EQ(later, answer.substr(16));
  // ctr_blocks rounds up: 20 bytes need two 16-byte blocks, and zero bytes need none.
  EXPECT_EQ(remote::ctr_blocks(20), 2u);
  EXPECT_EQ(remote::ctr_blocks(0), 0u);
}

}  // namespace
