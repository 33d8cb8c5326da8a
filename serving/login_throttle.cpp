/*
 * Counts failed logins per key in a map under one mutex and turns the count into a not-before
 * time. failed finds or adds each key's entry, and count_failure raises its count and wait. wait
 * and admit only read not_before, so a refused attempt changes nothing. succeeded drops the key's
 * own entry.
 */
#include "serving/login_throttle.hpp"

#include <algorithm>
#include <limits>
#include <vector>

namespace pelmo::serving {

login_throttle::login_throttle(throttle_limits limits) : m_limits(std::move(limits)) {}

login_throttle::clock::time_point login_throttle::now() const {
  return m_limits.now ? m_limits.now() : clock::now();
}

bool login_throttle::forgiven(const entry& e, clock::time_point now) const {
  return now - e.last_failure >= m_limits.forget_after && e.not_before <= now;
}

void login_throttle::count_failure(entry& e, clock::time_point now) const {
  // Failures long past are forgiven.
  if (now - e.last_failure >= m_limits.forget_after) e.failures = 0;
  if (e.failures < std::numeric_limits<int>::max()) ++e.failures;
  e.last_failure = now;
  if (e.failures <= m_limits.free_failures) return;
  // Each failure past the free ones doubles the wait, up to the cap. With the defaults, failure 6
  // waits 1 s, 7 waits 2 s and 8 waits 4 s; failure 11 reaches 32 s, which is cut to 30 s.
  clock::duration wait = m_limits.first_wait;
  for (int i = m_limits.free_failures + 1; i < e.failures && wait < m_limits.max_wait; ++i)
    wait *= 2;
  e.not_before = now + std::min<clock::duration>(wait, m_limits.max_wait);
}

login_throttle::entry* login_throttle::find_locked(const std::string& key, clock::time_point now,
                                                   bool add) const {
  const auto it = m_entries.find(key);
  if (it != m_entries.end()) return &it->second;
  if (m_entries.size() >= m_limits.max_keys) {
    // The sweep runs only for a key not yet in a full map, so lookups of known keys never pay for
    // it.
    for (auto e = m_entries.begin(); e != m_entries.end();)
      e = forgiven(e->second, now) ? m_entries.erase(e) : std::next(e);
  }
  // A full table's new keys all answer to the overflow entry, waits included.
  if (m_entries.size() >= m_limits.max_keys) return &m_overflow;
  return add ? &m_entries.emplace(key, entry{}).first->second : nullptr;
}

login_throttle::clock::duration login_throttle::wait(
    std::initializer_list<std::string> keys) const {
  const clock::time_point at = now();
  clock::duration longest = clock::duration::zero();
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const std::string& key : keys) {
    // An unknown key has no wait while there is room. In a full map it reads the overflow entry's
    // wait, even though nothing is added.
    const entry* e = find_locked(key, at, false);
    if (e != nullptr && e->not_before > at) longest = std::max(longest, e->not_before - at);
  }
  return longest;
}

void login_throttle::failed(std::initializer_list<std::string> keys) {
  const clock::time_point at = now();
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<const entry*> counted;
  for (const std::string& key : keys) {
    entry& e = *find_locked(key, at, true);
    // Keys sharing the overflow entry count once per attempt.
    if (std::find(counted.begin(), counted.end(), &e) != counted.end()) continue;
    counted.push_back(&e);
    count_failure(e, at);
  }
}

bool login_throttle::admit(std::initializer_list<std::string> keys) const {
  return wait(keys) == clock::duration::zero();
}

void login_throttle::succeeded(const std::string& key) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // A key that shares the overflow entry has no entry of its own, so nothing is erased and the
  // overflow entry keeps its count.
  m_entries.erase(key);
}

std::size_t login_throttle::size() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_entries.size();
}

}  // namespace pelmo::serving
