/*
 * Keeps running fetches as ordered tickets and lets wait_for block, under one mutex and condition
 * variable, until all fetches ticketed before it end, one adds the wanted hash, stop() is called
 * or the deadline passes.
 */
#include "webui/fetching_adds.hpp"

#include <algorithm>

namespace pelmo::webui {

fetching_adds::fetching_adds(std::size_t max_waiters) : m_max_waiters(max_waiters) {}

std::uint64_t fetching_adds::begin() {
  std::lock_guard<std::mutex> l(m_mutex);
  const std::uint64_t ticket = m_next_ticket++;
  m_running.insert(ticket);
  return ticket;
}

void fetching_adds::end(std::uint64_t ticket, const lt::sha1_hash& added) {
  {
    std::lock_guard<std::mutex> l(m_mutex);
    m_running.erase(ticket);
    if (!added.is_all_zeros()) {
      for (waiter* w : m_waiters)
        if (w->id == added) w->added = true;
    }
  }
  m_changed.notify_all();
}

void fetching_adds::stop() {
  {
    std::lock_guard<std::mutex> l(m_mutex);
    m_stopped = true;
  }
  m_changed.notify_all();
}

fetching_adds::wait_result fetching_adds::wait_for(const lt::sha1_hash& id,
                                                   clock::time_point deadline) {
  std::unique_lock<std::mutex> l(m_mutex);
  if (m_stopped) return wait_result::stopped;
  // Fetches queued later are for adds made after the action was sent.
  const std::uint64_t last = m_next_ticket - 1;
  // Example: tickets 3 and 7 running with next ticket 8 give last 7; the wait lasts until both
  // end, ignoring a ticket 8 begun later.
  const auto none_left = [&] { return m_running.empty() || *m_running.begin() > last; };
  if (none_left()) return wait_result::none_left;
  if (m_waiters.size() >= m_max_waiters) return wait_result::too_many_waiting;
  waiter self{id};
  m_waiters.push_back(&self);
  const bool woken =
      m_changed.wait_until(l, deadline, [&] { return self.added || m_stopped || none_left(); });
  // Removed under the lock before returning, so end() never writes to a finished call's stack.
  m_waiters.erase(std::find(m_waiters.begin(), m_waiters.end(), &self));
  if (self.added) return wait_result::added;
  if (m_stopped) return wait_result::stopped;
  // True here means none_left held; false means the deadline passed first.
  return woken ? wait_result::none_left : wait_result::timed_out;
}

std::size_t fetching_adds::waiting() {
  std::lock_guard<std::mutex> l(m_mutex);
  return m_waiters.size();
}

}  // namespace pelmo::webui
