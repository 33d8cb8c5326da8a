#include "webui/answered_adds.hpp"

#include <chrono>
#include <cstddef>
#include <vector>

#include <gtest/gtest.h>

namespace pelmo::webui {

namespace {

using namespace std::chrono_literals;
using clock_type = answered_adds::clock;

lt::sha1_hash answered_id(int n) {
  lt::sha1_hash id;
  id[0] = static_cast<char>(n & 0xff);
  id[1] = static_cast<char>((n >> 8) & 0xff);
  id[19] = 1;
  return id;
}

// An answered-adds memory on a clock the test moves.
struct answered_adds_clock {
  clock_type::time_point now{std::chrono::hours(1)};
  answered_adds make(clock_type::duration memory, std::size_t max_adds) {
    return answered_adds(memory, max_adds, [this] { return now; });
  }
};

TEST(AnsweredAdds, RememberedUntilForgottenOrTooOld) {
  const struct {
    const char* what;
    std::vector<clock_type::duration> notes;  // times since the start, one per note
    bool forgotten;
    clock_type::duration asked_at;
    bool remembered;
  } cases[] = {
      {"just noted", {0s}, false, 0s, true},
      {"at the end of the memory", {0s}, false, 60s, true},
      {"past the memory", {0s}, false, 61s, false},
      {"forgotten", {0s}, true, 1s, false},
      {"noted again later", {0s, 50s}, false, 100s, true},
      {"noted again, then past the memory", {0s, 50s}, false, 111s, false},
      {"noted again, then forgotten", {0s, 50s}, true, 51s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    answered_adds_clock time;
    const clock_type::time_point start = time.now;
    answered_adds adds = time.make(60s, 100);
    for (const clock_type::duration at : c.notes) {
      time.now = start + at;
      adds.note(answered_id(1));
      // Another add at each note, so that pruning has more than one to look at.
      adds.note(answered_id(2));
    }
    if (c.forgotten) adds.forget(answered_id(1));
    time.now = start + c.asked_at;
    EXPECT_EQ(adds.contains(answered_id(1)), c.remembered);
  }
}

TEST(AnsweredAdds, OldAddsGoWithoutALaterAdd) {
  answered_adds_clock time;
  answered_adds adds = time.make(60s, 100);
  for (int i = 0; i < 10; ++i) {
    adds.note(answered_id(i));
    time.now += 1s;
  }
  EXPECT_EQ(adds.size(), 10u);
  time.now += 55s;  // the first five are now more than a minute old
  EXPECT_FALSE(adds.contains(answered_id(0)));
  EXPECT_EQ(adds.size(), 5u);
  EXPECT_TRUE(adds.contains(answered_id(9)));
  time.now += 1h;
  EXPECT_EQ(adds.size(), 0u);
}

TEST(AnsweredAdds, TheOldestGoBeyondTheBound) {
  answered_adds_clock time;
  answered_adds adds = time.make(60s, 4);
  for (int i = 0; i < 6; ++i) adds.note(answered_id(i));
  EXPECT_EQ(adds.size(), 4u);
  EXPECT_FALSE(adds.contains(answered_id(0)));
  EXPECT_FALSE(adds.contains(answered_id(1)));
  for (int i = 2; i < 6; ++i) EXPECT_TRUE(adds.contains(answered_id(i))) << i;
  // Forgotten adds count against the bound until they leave: still never more.
  for (int i = 6; i < 100; ++i) {
    adds.note(answered_id(i));
    adds.forget(answered_id(i));
  }
  adds.note(answered_id(100));
  EXPECT_EQ(adds.size(), 1u);
  EXPECT_TRUE(adds.contains(answered_id(100)));
}

}  // namespace

}  // namespace pelmo::webui
