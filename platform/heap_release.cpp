/*
 * Hands out and takes back large blocks as anonymous private mmap mappings, with MAP_POPULATE
 * faulting the pages in at once; a failed map throws std::bad_alloc.
 */
#include "platform/heap_release.hpp"

#include <sys/mman.h>

namespace pelmo::platform {

void* map_block(std::size_t bytes) {
  void* data = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (data == MAP_FAILED) throw std::bad_alloc();
  return data;
}

void unmap_block(void* data, std::size_t bytes) noexcept { munmap(data, bytes); }

}  // namespace pelmo::platform
