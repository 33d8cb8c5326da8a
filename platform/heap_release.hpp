#pragma once
// Blocks of megabytes that live for one answer: each gets a mapping of its own
// from the system and goes back the moment it is freed, so that it leaves nothing
// in the heap of the thread that made it and never moves the allocator's own
// thresholds (which decide for every other block of the process, the engine's
// among them, whether it is mapped or kept).
#include <cstddef>
#include <new>

namespace pelmo::platform {

// From this size on a block is mapped.
constexpr std::size_t mapped_block_bytes = 1 << 20;

// A fresh mapping of `bytes`, faulted in at once (it is about to be written);
// throws std::bad_alloc when there is none. Safe from any thread.
void* map_block(std::size_t bytes);
// Gives back a block map_block() made with the same size. Safe from any thread.
void unmap_block(void* data, std::size_t bytes) noexcept;

// Small blocks from the heap, large ones from map_block(). Stateless.
template <class T>
struct mapped_allocator {
  using value_type = T;

  mapped_allocator() = default;
  template <class U>
  mapped_allocator(const mapped_allocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    return static_cast<T*>(bytes < mapped_block_bytes ? ::operator new(bytes) : map_block(bytes));
  }
  void deallocate(T* data, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < mapped_block_bytes) {
      ::operator delete(data);
    } else {
      unmap_block(data, bytes);
    }
  }

  friend bool operator==(const mapped_allocator&, const mapped_allocator&) { return true; }
  friend bool operator!=(const mapped_allocator&, const mapped_allocator&) { return false; }
};

}  // namespace pelmo::platform
