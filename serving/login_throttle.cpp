#include "serving/login_throttle.hpp"

#include <algorithm>

namespace pelmo::serving {

login_throttle::login_throttle(throttle_limits limits) : m_limits(std::move(limits)) {}

login_throttle::clock::time_point login_throttle::now() const {
  return m_limits.now ? m_limits.now() : clock::now();
}

login_throttle::clock::duration login_throttle::wait(
    std::initializer_list<std::string> keys) const {
  const clock::time_point at = now();
  clock::duration longest = clock::duration::zero();
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const std::string& key : keys) {
    const auto it = m_entries.find(key);
    if (it != m_entries.end() && it->second.not_before > at)
      longest = std::max(longest, it->second.not_before - at);
  }
  return longest;
}

void login_throttle::failed(std::initializer_list<std::string> keys) {
  const clock::time_point at = now();
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const std::string& key : keys) {
    auto it = m_entries.find(key);
    if (it == m_entries.end()) {
      make_room_locked(at);
      it = m_entries.emplace(key, entry{}).first;
    }
    entry& e = it->second;
    // Failures long past are forgiven.
    if (at - e.last_failure >= m_limits.forget_after) e.failures = 0;
    ++e.failures;
    e.last_failure = at;
    if (e.failures <= m_limits.free_failures) continue;
    clock::duration wait = m_limits.first_wait;
    for (int i = m_limits.free_failures + 1; i < e.failures && wait < m_limits.max_wait; ++i)
      wait *= 2;
    e.not_before = at + std::min<clock::duration>(wait, m_limits.max_wait);
  }
}

void login_throttle::succeeded(const std::string& key) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_entries.erase(key);
}

std::size_t login_throttle::size() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_entries.size();
}

void login_throttle::make_room_locked(clock::time_point now) {
  if (m_entries.size() < m_limits.max_keys) return;
  for (auto it = m_entries.begin(); it != m_entries.end();) {
    const bool forgotten =
        now - it->second.last_failure >= m_limits.forget_after && it->second.not_before <= now;
    it = forgotten ? m_entries.erase(it) : std::next(it);
  }
  while (!m_entries.empty() && m_entries.size() >= m_limits.max_keys) {
    m_entries.erase(
        std::min_element(m_entries.begin(), m_entries.end(), [](const auto& a, const auto& b) {
          return a.second.last_failure < b.second.last_failure;
        }));
  }
}

}  // namespace pelmo::serving
