#pragma once
// Reading a small file whole, and replacing one in one step: the bytes go to a new hidden file
// beside it, which is synced and renamed over the target, and the folder is synced. A crash or a
// power cut after the call returns leaves the new content; before, the old. Thread-safe for
// distinct paths; callers serialise writes to one path.
#include <cstdint>
#include <functional>
#include <string>
#include <system_error>

#include <sys/types.h>

namespace pelmo::platform {

// The mode of a file the user asked for (a created .torrent): 0666 as the user's
// umask narrows it, as for any file the user makes.
inline constexpr mode_t mode_from_umask = static_cast<mode_t>(-1);

// The whole file; false when it cannot be read or is larger than `limit` bytes.
bool read_small_file(const std::string& path, std::string& text, std::uintmax_t limit);

// The new file gets `mode` whatever the umask is (mode_from_umask: the umask
// decides). Missing parent folders are made 0700 for a file only its owner may
// read, else as the umask makes them.
bool replace_file_atomically(const std::string& path, const std::string& bytes, std::error_code& ec,
                             mode_t mode = 0600);

// As above for the file `leaf` in `folder` (which must exist), all through the
// folder as opened once: `check`, when given, looks at that descriptor (O_PATH)
// first and refuses with an error, so that a folder swapped for a link after the
// check changes nothing. A link at `leaf` is replaced, not followed.
bool replace_file_in_folder(const std::string& folder, const std::string& leaf, const char* bytes,
                            std::size_t size, std::error_code& ec, mode_t mode = 0600,
                            const std::function<std::error_code(int folder_fd)>& check = {});

}  // namespace pelmo::platform
