#include "webui/walk_slots.hpp"

#include <gtest/gtest.h>

#include <future>
#include <optional>

#include "tests/support/wait_scale.hpp"

namespace pelmo::webui {

namespace {

using std::chrono::milliseconds;
using turn = walk_slots::slot;

TEST(WalkSlots, AFewAtOnceAndAWaiterGetsTheNextTurn) {
  walk_slots slots;
  {
    const turn first = slots.take(2, milliseconds(0));
    std::optional<turn> second(slots.take(2, milliseconds(0)));
    EXPECT_TRUE(first);
    EXPECT_TRUE(*second);
    EXPECT_FALSE(slots.take(2, milliseconds(0)));
    EXPECT_FALSE(slots.take(2, milliseconds(20)));
    // A waiter is let in when a turn is given back.
    auto waiter = std::async(std::launch::async, [&] {
      return static_cast<bool>(slots.take(2, std::chrono::seconds(60 * loopback::wait_scale)));
    });
    second.reset();
    EXPECT_TRUE(waiter.get());
  }
  // Every turn was given back, the waiter's too.
  const turn a = slots.take(2, milliseconds(0));
  const turn b = slots.take(2, milliseconds(0));
  EXPECT_TRUE(a && b);
  EXPECT_FALSE(slots.take(0, milliseconds(0)));
}

}  // namespace

}  // namespace pelmo::webui
