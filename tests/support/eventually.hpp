#pragma once
// Waits for a condition another thread brings about: polls `done` every 5 ms until
// it holds (true) or `timeout` (scaled by wait_scale) passes first (false). The
// caller's thread only.
#include <chrono>
#include <thread>

#include "tests/support/wait_scale.hpp"

namespace loopback {

template <typename Done>
bool eventually(Done&& done, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout * wait_scale;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace loopback
