/*
 * Tests a store of one-time launch codes. make issues a 32-character pending code, redeem trades a
 * pending code for a session cookie at most once, and in_session then accepts only that code
 * paired with that cookie.
 */
#include "serving/launch_codes.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace pelmo::serving {

TEST(LaunchCodes, ACodeIsRedeemedOnceAndThenCountsWithItsCookieOnly) {
  launch_codes codes;
  const std::string code = codes.make();
  EXPECT_EQ(code.size(), 32u);
  EXPECT_TRUE(codes.pending(code));
  EXPECT_FALSE(codes.pending(""));
  EXPECT_FALSE(codes.pending(code + "0"));
  // An empty cookie gets a newly issued one; an empty answer means refusal, as the repeat below
  // shows.
  const std::string cookie = codes.redeem(code, "");
  ASSERT_FALSE(cookie.empty());
  EXPECT_FALSE(codes.pending(code));
  EXPECT_EQ(codes.redeem(code, ""), "") << "good for one redemption";
  EXPECT_TRUE(codes.in_session(code, cookie));
  EXPECT_FALSE(codes.in_session(code, ""));
  EXPECT_FALSE(codes.in_session(code, cookie + "0"));
  EXPECT_FALSE(codes.in_session(codes.make(), cookie)) << "pending, not redeemed";
}

// A second tab of the same browser keeps its cookie; a cookie nobody issued gets
// a new one.
TEST(LaunchCodes, ABrowsersOwnCookieIsKeptAndAStrangeOneReplaced) {
  launch_codes codes;
  const std::string first = codes.redeem(codes.make(), "");
  ASSERT_FALSE(first.empty());
  // A cookie this store issued is handed back unchanged.
  EXPECT_EQ(codes.redeem(codes.make(), first), first);
  const std::string other = codes.redeem(codes.make(), "made-up");
  EXPECT_FALSE(other.empty());
  EXPECT_NE(other, "made-up");
  EXPECT_NE(other, first);
}

TEST(LaunchCodes, AnExpiredCodeIsRefusedAndPendingCodesStayBounded) {
  launch_codes codes;
  // A zero lifetime makes each code stale at once.
  codes.set_lifetime(std::chrono::milliseconds(0));
  const std::string stale = codes.make();
  EXPECT_FALSE(codes.pending(stale));
  EXPECT_EQ(codes.redeem(stale, ""), "");
  codes.set_lifetime(std::chrono::minutes(10));
  const std::string oldest = codes.make();
  // With max_pending newer codes made, max_pending + 1 are pending in all, so the oldest is
  // dropped.
  for (std::size_t i = 0; i < launch_codes::max_pending; ++i) codes.make();
  EXPECT_FALSE(codes.pending(oldest)) << "the oldest pending code went";
}

}  // namespace pelmo::serving
