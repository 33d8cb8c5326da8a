#pragma once
// Lets only a few folder walks (folder sizes, folder listings) run at once: each
// holds a slot while it walks, and one that finds every slot taken waits a short
// while for one, then gives up, so that many large walks cannot hold every web
// server worker and their memory. Any thread; the slots outlive every walk.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace pelmo::webui {

class walk_slots {
 public:
  // Held until destroyed; empty when none was free.
  class slot {
   public:
    slot() = default;
    explicit slot(walk_slots* owner) : m_owner(owner) {}
    slot(slot&& other) noexcept : m_owner(other.m_owner) { other.m_owner = nullptr; }
    slot& operator=(slot&&) = delete;
    slot(const slot&) = delete;
    slot& operator=(const slot&) = delete;
    ~slot();
    explicit operator bool() const { return m_owner != nullptr; }

   private:
    walk_slots* m_owner = nullptr;
  };

  // A slot when fewer than `limit` are held, now or within `wait`.
  slot take(std::size_t limit, std::chrono::milliseconds wait);

 private:
  void release();

  std::mutex m_mutex;
  std::condition_variable m_released;
  std::size_t m_held = 0;  // guarded by m_mutex
};

}  // namespace pelmo::webui
