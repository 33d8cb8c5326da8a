#pragma once
// How the process's heap takes memory from the system and gives it back.
#include <cstddef>

// Large blocks get a mapping of their own, returned to the system when freed.
// Called once, first thing in main, before any other thread exists.
void release_large_blocks_to_system();

// Asks for large pages under the part of [data, data + size) that they can cover,
// for a fresh block of megabytes about to be written: it is then faulted in a few
// steps instead of one per small page. Advice only; where the system has no large
// pages nothing changes. Safe from any thread.
void prefer_large_pages(void* data, std::size_t size);
