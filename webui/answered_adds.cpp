/*
 * Keeps a set of add ids bounded in both time and count. A hash map holds the serial of each id's
 * latest note, and a deque records every note in order, so pruning only pops from the deque's
 * front. Each public call takes the one mutex, and every call but forget prunes.
 */
#include "webui/answered_adds.hpp"

#include <utility>

namespace pelmo::webui {

answered_adds::answered_adds(clock::duration memory, std::size_t max_adds,
                             pelmo::session::steady_clock_fn now)
    : m_memory(memory), m_max_adds(max_adds), m_now(std::move(now)) {}

answered_adds::clock::time_point answered_adds::now() const {
  return m_now ? m_now() : clock::now();
}

void answered_adds::prune_locked(clock::time_point now) {
  // The size test counts every queued note, stale ones included, so an id noted twice takes two
  // places toward m_max_adds until its older note is popped.
  while (!m_order.empty() && (m_order.size() > m_max_adds || now - m_order.front().at > m_memory)) {
    const noted& oldest = m_order.front();
    const auto found = m_adds.find(oldest.id);
    // Only a note still current for its id erases it. A later note of the same id has a higher
    // serial and keeps the id remembered, though this older entry leaves.
    if (found != m_adds.end() && found->second == oldest.serial) m_adds.erase(found);
    m_order.pop_front();
  }
}

void answered_adds::note(const lt::sha1_hash& id) {
  // Read under the lock: the queue stays in time order.
  std::lock_guard<std::mutex> l(m_mutex);
  const clock::time_point at = now();
  const std::uint64_t serial = m_next_serial++;
  m_adds[id] = serial;
  m_order.push_back({id, at, serial});
  prune_locked(at);
}

bool answered_adds::contains(const lt::sha1_hash& id) {
  std::lock_guard<std::mutex> l(m_mutex);
  const clock::time_point at = now();
  prune_locked(at);
  return m_adds.count(id) != 0;
}

void answered_adds::forget(const lt::sha1_hash& id) {
  std::lock_guard<std::mutex> l(m_mutex);
  m_adds.erase(id);
}

std::size_t answered_adds::size() {
  std::lock_guard<std::mutex> l(m_mutex);
  const clock::time_point at = now();
  prune_locked(at);
  return m_adds.size();
}

std::vector<lt::sha1_hash> answered_adds::remembered() {
  std::lock_guard<std::mutex> l(m_mutex);
  prune_locked(now());
  std::vector<lt::sha1_hash> ids;
  ids.reserve(m_adds.size());
  for (const auto& add : m_adds) ids.push_back(add.first);
  return ids;
}

}  // namespace pelmo::webui
