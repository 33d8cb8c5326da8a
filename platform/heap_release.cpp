#include "platform/heap_release.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>

namespace {

// The large page size of x86-64 and arm64 with 4 KiB pages.
constexpr std::uintptr_t large_page_bytes = 2 * 1024 * 1024;

}  // namespace

void release_free_heap() { malloc_trim(0); }

void prefer_large_pages(void* data, std::size_t size) {
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + large_page_bytes - 1) & ~(large_page_bytes - 1);
  const std::uintptr_t last = (begin + size) & ~(large_page_bytes - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}
