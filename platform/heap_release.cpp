#include "platform/heap_release.hpp"

#include <malloc.h>

namespace {

// The allocator's default raises this bound to the largest block freed so far.
// After that every large transient block (a torrent list answer is megabytes at
// 10,000 torrents) came from the heap of whichever web server thread made it and
// stayed there: the idle client grew by tens of megabytes per thread.
constexpr int own_mapping_bytes = 256 * 1024;

}  // namespace

void release_large_blocks_to_system() { mallopt(M_MMAP_THRESHOLD, own_mapping_bytes); }
