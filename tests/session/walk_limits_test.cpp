/*
 * Checks that walk_budget's four limits (entries, time, bytes and depth, in the order the
 * aggregate takes them) each run out just past their value, and that a zero time budget is spent
 * from the start.
 */
#include "session/walk_limits.hpp"

#include <gtest/gtest.h>

namespace pelmo::session {

TEST(walk_budget, each_bound_gives_out_just_past_its_limit) {
  // The values are 3 entries, one hour, 100 bytes and depth 2.
  walk_budget budget({3, std::chrono::hours(1), 100, 2});
  EXPECT_EQ(budget.limits().max_entries, 3u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(budget.take_entry()) << i;
  EXPECT_FALSE(budget.take_entry());

  EXPECT_TRUE(budget.take_bytes(60));
  EXPECT_TRUE(budget.take_bytes(40));
  EXPECT_FALSE(budget.take_bytes(1));
  // Handing bytes back makes room again: after 100 of 100 bytes are taken, returning 41 lets a
  // take of 40 succeed.
  budget.give_bytes(41);
  EXPECT_TRUE(budget.take_bytes(40));

  // Depth 2 is the deepest allowed, so a depth of 3 is refused.
  EXPECT_TRUE(budget.may_descend(1));
  EXPECT_TRUE(budget.may_descend(2));
  EXPECT_FALSE(budget.may_descend(3));
  EXPECT_FALSE(budget.out_of_time());
}

TEST(walk_budget, a_walk_without_time_is_out_of_it_at_once) {
  // With zero time the budget is out of time immediately, and the check works on a const budget.
  const walk_budget budget({10, std::chrono::milliseconds(0), 10, 1});
  EXPECT_TRUE(budget.out_of_time());
}

}  // namespace pelmo::session
