#include "platform/heap_release.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>

namespace {

// The allocator's default raises this bound to the largest block freed so far.
// After that every large transient block (a torrent list answer is megabytes at
// 10,000 torrents) came from the heap of whichever web server thread made it and
// stayed there: the idle client grew by tens of megabytes per thread.
constexpr int own_mapping_bytes = 256 * 1024;

// The large page size of x86-64 and arm64 with 4 KiB pages.
constexpr std::uintptr_t large_page_bytes = 2 * 1024 * 1024;

}  // namespace

void release_large_blocks_to_system() { mallopt(M_MMAP_THRESHOLD, own_mapping_bytes); }

void prefer_large_pages(void* data, std::size_t size) {
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + large_page_bytes - 1) & ~(large_page_bytes - 1);
  const std::uintptr_t last = (begin + size) & ~(large_page_bytes - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}
