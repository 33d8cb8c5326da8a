#pragma once
// Slows password guessing down: each key (a user name, a source) may fail a few
// times freely, then waits before its next attempt, the wait doubling with each
// further failure up to a short maximum, so that the owner is never kept out for
// long once the guessing stops. While any key of an attempt waits, the attempt is
// refused without its password being looked at.
//
// A refused attempt neither counts nor lengthens the wait, for every key: the
// first attempt once the wait is over is checked, so whoever keeps trying the
// right password gets in then, and a guesser still gets one checked guess per
// wait.
//
// The table holds at most `max_keys` keys. A key is forgotten only once it is
// forgiven: no failure for `forget_after` and no wait left. When the table is full
// of keys not yet forgiven, a new key gets no entry of its own: it shares one
// overflow entry with every other such key, for its failures and its waits, so
// that no amount of new keys makes the table forget a failure early.
//
// Threads: every member may be called from any thread (one mutex).
#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "session/clock.hpp"

namespace pelmo::serving {

struct throttle_limits {
  using clock = std::chrono::steady_clock;

  int free_failures = 5;  // failures before the first wait
  std::chrono::milliseconds first_wait{1000};
  std::chrono::milliseconds max_wait{30 * 1000};
  std::chrono::milliseconds forget_after{15 * 60 * 1000};
  std::size_t max_keys = 4096;
  // The time source; empty: the steady clock. Tests advance their own.
  pelmo::session::steady_clock_fn now;
};

class login_throttle {
 public:
  using clock = throttle_limits::clock;

  explicit login_throttle(throttle_limits limits = {});
  login_throttle(const login_throttle&) = delete;
  login_throttle& operator=(const login_throttle&) = delete;

  // How long the attempt with these keys must still wait; zero when it may go on.
  clock::duration wait(std::initializer_list<std::string> keys) const;
  // Whether the attempt with these keys may go on: none of them waits.
  bool admit(std::initializer_list<std::string> keys) const;
  // A failed attempt counts against every one of its keys.
  void failed(std::initializer_list<std::string> keys);
  // A successful attempt clears the key's failures.
  void succeeded(const std::string& key);

  // Keys with an entry of their own (the overflow entry is not counted).
  std::size_t size() const;
  const throttle_limits& limits() const { return m_limits; }

 private:
  struct entry {
    int failures = 0;
    clock::time_point last_failure;
    clock::time_point not_before;
  };

  clock::time_point now() const;
  bool forgiven(const entry& e, clock::time_point now) const;
  void count_failure(entry& e, clock::time_point now) const;
  // The key's entry; a new one when there is room, else the overflow entry. Null
  // when the key has none and `add` is false.
  entry* find_locked(const std::string& key, clock::time_point now, bool add) const;

  const throttle_limits m_limits;
  mutable std::mutex m_mutex;
  // Forgiven keys are dropped whenever room is needed, also while only looking.
  mutable std::unordered_map<std::string, entry> m_entries;  // guarded by m_mutex
  mutable entry m_overflow;                                  // guarded by m_mutex
};

}  // namespace pelmo::serving
