#pragma once
// Starting helper programs (the browser opener, a restarted pelmo) detached from
// us: a session of their own, default signal dispositions, nothing blocked, and
// none of our descriptors beyond 0-2. posix_spawn with an argv, never a shell.
// Thread-safe.
#include <sys/types.h>

#include <string>
#include <system_error>
#include <vector>

// argv[0] is the program; with `search_path` it is looked up in PATH. Returns the
// child's pid, or -1 with `ec` set.
pid_t spawn_detached(const std::vector<std::string>& argv, bool search_path, std::error_code& ec);

// Waits for `pid` on a background thread, so a child nobody waits for leaves no
// zombie.
void reap_in_background(pid_t pid);
