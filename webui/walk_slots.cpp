/*
 * Counts held slots under one mutex: take() waits on the condition variable until fewer than
 * `limit` are held or `wait` runs out, and each non-empty slot's destructor calls release to give
 * its place back and wake one waiter.
 */
#include "webui/walk_slots.hpp"

namespace pelmo::webui {

walk_slots::slot::~slot() {
  if (m_owner != nullptr) m_owner->release();
}

walk_slots::slot walk_slots::take(std::size_t limit, std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (!m_released.wait_for(lock, wait, [&] { return m_held < limit; })) return slot();
  ++m_held;
  return slot(this);
}

void walk_slots::release() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_held;
  }
  m_released.notify_one();
}

}  // namespace pelmo::webui
