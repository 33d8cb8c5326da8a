/*
 * Tests inflate_gzip on data packed by the test helpers: a round trip that exactly fills its
 * output cap, a table of bad or oversized inputs that each map to one libtorrent gzip error, and a
 * highly compressible bomb. Every call takes the input as a span, an output vector, a byte cap and
 * an error_code, and the tests read the result from the vector and the code.
 */
#include "net/http_gzip.hpp"

#include <gtest/gtest.h>
#include <libtorrent/gzip.hpp>

#include "tests/support/gzip_data.hpp"

namespace pelmo::net {

namespace {

// Views the string's bytes in place; the size is cast because the span takes a signed length.
lt::span<const char> span_of(const std::string& s) {
  return {s.data(), static_cast<std::ptrdiff_t>(s.size())};
}

TEST(http_gzip, inflates_within_the_cap) {
  // The cap used below equals this length, 100000 bytes, so output that reaches the cap exactly
  // must still succeed.
  const std::string text(100000, 'x');
  const std::string compressed = gzip_compress(text);
  std::vector<char> out;
  boost::system::error_code ec;
  pelmo::net::inflate_gzip(span_of(compressed), out, 100000, ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(std::string(out.begin(), out.end()), text);
}

TEST(http_gzip, reports_errors) {
  const std::string good = gzip_compress("hello, world");
  std::string corrupt = good;
  corrupt[10] = static_cast<char>(0xff);  // the first block header: type 3
  struct {
    const char* name;
    std::string input;
    int cap;
    lt::gzip_errors::error_code_enum expected;
  } const cases[] = {
      {"not gzip", "plain text, not compressed", 1000, lt::gzip_errors::invalid_gzip_header},
      {"short", std::string("\x1f\x8b", 2), 1000, lt::gzip_errors::invalid_gzip_header},
      {"cut off", good.substr(0, good.size() - 10), 1000, lt::gzip_errors::data_did_not_terminate},
      {"over the cap", good, 5, lt::gzip_errors::inflated_data_too_large},
      {"corrupt", corrupt, 1000, lt::gzip_errors::invalid_block_type},
  };
  for (const auto& c : cases) {
    std::vector<char> out;
    boost::system::error_code ec;
    pelmo::net::inflate_gzip(span_of(c.input), out, c.cap, ec);
    EXPECT_EQ(ec, boost::system::error_code(c.expected)) << c.name << ": " << ec.message();
    // Even when inflating fails, output never grows past the cap; for the "over the cap" case that
    // means at most 5 bytes.
    EXPECT_LE(out.size(), static_cast<std::size_t>(c.cap)) << c.name;
  }
}

TEST(http_gzip, stops_a_bomb_at_its_cap) {
  const std::string bomb = gzip_bomb(64u << 20);
  // The bomb inflates to 64 MiB (67108864 bytes) yet must pack below 256 KiB, so the test stops
  // here if the helper compresses too poorly.
  ASSERT_LT(bomb.size(), 256u << 10);
  std::vector<char> out;
  boost::system::error_code ec;
  pelmo::net::inflate_gzip(span_of(bomb), out, 2 << 20, ec);
  EXPECT_EQ(ec, boost::system::error_code(lt::gzip_errors::inflated_data_too_large));
  EXPECT_EQ(ec.message(), "inflated data too large");
  // Output is filled to exactly 2 MiB (2097152 bytes) before the error is set, not left empty.
  EXPECT_EQ(out.size(), 2u << 20);
}

}  // namespace

}  // namespace pelmo::net
