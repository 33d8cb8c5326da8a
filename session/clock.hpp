#pragma once
// The clocks handed in where logic depends on time (retries, deferred saves,
// throttles, reports): the owner passes the real clock or leaves it empty for the
// holder's default, a test passes its own and moves time itself. Plain functions,
// called on whatever thread the holder's own rules name.
#include <chrono>
#include <cstdint>
#include <functional>

namespace pelmo::session {

// A moment on the steady clock, for waits and intervals.
using steady_clock_fn = std::function<std::chrono::steady_clock::time_point()>;
// Seconds since 1970 (UTC), for times that are stored or sent.
using utc_seconds_fn = std::function<std::int64_t()>;

}  // namespace pelmo::session
