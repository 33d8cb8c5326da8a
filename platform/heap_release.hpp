#pragma once
// How the process's heap gives memory back to the system.
#include <cstddef>

// Gives the free pages of every thread's heap back to the system. For after a
// transient block of megabytes was freed: the allocator keeps such a block in
// the heap of the thread that made it. It walks every heap, so call it only then.
// Safe from any thread.
void release_free_heap();

// Asks for large pages under the part of [data, data + size) that they can cover,
// for a fresh block of megabytes about to be written: it is then faulted in a few
// steps instead of one per small page. Advice only; where the system has no large
// pages nothing changes. Safe from any thread.
void prefer_large_pages(void* data, std::size_t size);
