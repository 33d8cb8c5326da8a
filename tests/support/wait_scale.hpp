#pragma once
// How much longer the tests' waits may last: ThreadSanitizer slows every thread
// several times over, more so on a loaded machine. A deadline only bounds the wait
// for something that should happen, so a longer one never lets a wrong answer pass.

namespace loopback {

#if defined(__SANITIZE_THREAD__)
inline constexpr int wait_scale = 3;
#else
inline constexpr int wait_scale = 1;
#endif

}  // namespace loopback
