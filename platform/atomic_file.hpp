#pragma once
// Reading a small file whole, and replacing one in one step: the bytes go to a temporary file
// beside it (mode 0600 by default), which is synced and renamed over the target, and the folder is
// synced. A crash leaves the old or the new content. Thread-safe for distinct paths; callers
// serialise writes to one path.
#include <cstdint>
#include <string>
#include <system_error>

#include <sys/types.h>

namespace pelmo::platform {

// The whole file; false when it cannot be read or is larger than `limit` bytes.
bool read_small_file(const std::string& path, std::string& text, std::uintmax_t limit);

// Creates missing parent folders (the program's umask keeps them private).
bool replace_file_atomically(const std::string& path, const std::string& bytes, std::error_code& ec,
                             mode_t mode = 0600);

}  // namespace pelmo::platform
