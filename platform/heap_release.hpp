#pragma once
// How the process's heap gives memory back to the system. Called once, first thing
// in main, before any other thread exists.

// Large blocks get a mapping of their own, returned to the system when freed.
void release_large_blocks_to_system();
