#pragma once
// Slows password guessing down: each key (a user name, a source address) may
// fail a few times freely, then waits before its next attempt, the wait doubling
// with each further failure up to a short maximum, so that the owner is never
// kept out for long once the guessing stops. While any key of an attempt waits,
// the attempt is refused without its password being looked at.
//
// The table is bounded: a key without a failure for `forget_after` is dropped,
// and a full table drops the key whose last failure is oldest.
//
// Threads: every member may be called from any thread (one mutex).
#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <unordered_map>

namespace pelmo::serving {

struct throttle_limits {
  using clock = std::chrono::steady_clock;

  int free_failures = 5;  // failures before the first wait
  std::chrono::milliseconds first_wait{1000};
  std::chrono::milliseconds max_wait{30 * 1000};
  std::chrono::milliseconds forget_after{15 * 60 * 1000};
  std::size_t max_keys = 4096;
  // The time source; empty: the steady clock. Tests advance their own.
  std::function<clock::time_point()> now;
};

class login_throttle {
 public:
  using clock = throttle_limits::clock;

  explicit login_throttle(throttle_limits limits = {});
  login_throttle(const login_throttle&) = delete;
  login_throttle& operator=(const login_throttle&) = delete;

  // How long the attempt with these keys must still wait; zero when it may go on.
  clock::duration wait(std::initializer_list<std::string> keys) const;
  // A failed attempt counts against every one of its keys.
  void failed(std::initializer_list<std::string> keys);
  // A successful attempt clears the key's failures.
  void succeeded(const std::string& key);

  std::size_t size() const;
  const throttle_limits& limits() const { return m_limits; }

 private:
  struct entry {
    int failures = 0;
    clock::time_point last_failure;
    clock::time_point not_before;
  };

  clock::time_point now() const;
  // Drops forgotten keys, and the oldest when the table is still full.
  void make_room_locked(clock::time_point now);

  const throttle_limits m_limits;
  mutable std::mutex m_mutex;
  std::unordered_map<std::string, entry> m_entries;  // guarded by m_mutex
};

}  // namespace pelmo::serving
