#pragma once
// The guessing throttle's limits the tests use: three free failures, then a
// second's wait that doubles up to four, on a clock only the test moves (it reads
// `now`, which must outlive the throttle). Test thread.
#include <chrono>

#include "serving/login_throttle.hpp"

namespace loopback {

inline pelmo::serving::throttle_limits stepped_throttle_limits(
    const pelmo::serving::throttle_limits::clock::time_point& now) {
  pelmo::serving::throttle_limits l;
  l.free_failures = 3;
  l.first_wait = std::chrono::seconds(1);
  l.max_wait = std::chrono::seconds(4);
  l.max_keys = 64;
  l.now = [&now] { return now; };
  return l;
}

}  // namespace loopback
