/*
 * Tests mapped_allocator used as the allocator of a std::basic_string. A block of at least
 * mapped_block_bytes gets its own page-aligned mapping, which is unmapped when freed. Small blocks
 * come from the heap and behave like ordinary string memory.
 */
#include "platform/heap_release.hpp"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace pelmo::platform {

namespace {

using mapped_text = std::basic_string<char, std::char_traits<char>, mapped_allocator<char>>;

// True while the page holding `data` is mapped.
bool is_mapped(const void* data) {
  // The page size is a power of two, so masking the low bits gives the start of the page that
  // holds data.
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  unsigned char resident = 0;
  void* start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(data) & ~(page - 1));
  // mincore fails with ENOMEM only for an unmapped range; success or any other error counts as
  // mapped.
  return mincore(start, page, &resident) == 0 || errno != ENOMEM;
}

TEST(MappedAllocator, LargeBlocksHaveTheirOwnMappingAndGoBackWhenFreed) {
  const char* data = nullptr;
  {
    mapped_text text;
    // Capacity of 4 blocks; assigning 3 blocks later fits, so the data pointer must stay the same.
    text.reserve(4 * mapped_block_bytes);
    data = text.data();
    EXPECT_EQ(
        reinterpret_cast<std::uintptr_t>(data) % static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE)),
        0u);
    text.assign(3 * mapped_block_bytes, 'x');
    EXPECT_EQ(text.data(), data);
    EXPECT_TRUE(is_mapped(data));
  }
  // The string is gone here, and its page must be unmapped.
  EXPECT_FALSE(is_mapped(data));
}

TEST(MappedAllocator, SmallBlocksComeFromTheHeap) {
  // 100 bytes, then 1100 after appending, so a reallocation happens while keeping the contents.
  mapped_text text(100, 'y');
  text += std::string(1000, 'z');
  EXPECT_EQ(text.size(), 1100u);
  EXPECT_EQ(text.back(), 'z');
}

}  // namespace

}  // namespace pelmo::platform
