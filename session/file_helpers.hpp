#pragma once
// Small file helpers shared by the host and the stores. Thread-safe.
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

namespace pelmo::session {

enum class load_file_result : int {
  ok = 0,            // the whole file is in the buffer
  open_failed = -1,  // open or its look failed; ec holds errno
  too_large = -2,    // larger than `limit`; the buffer untouched
  short_read = -3,
  not_own_file = -4,  // a link, pipe, device, folder or another user's file: not
                      // read; ec (not_own_file_category) says which
};
// Reads a file of the program's own (open_own_regular_file): whatever else stands
// at `path` is never followed, waited on or trusted. `ec` is cleared first, so it
// is set only with open_failed and not_own_file.
load_file_result load_file(const std::string& path, std::vector<char>& buffer, std::error_code& ec,
                           int limit);
enum class write_file_result : int {
  ok = 0,            // the whole buffer is in the file
  open_failed = -1,  // the file could not be opened for writing
  short_write = -3,  // a write or the close failed; the file may be partial
};
// The file holds the program's own state: mode 0600, never written through a link.
write_file_result write_file(const std::string& path, const std::vector<char>& bytes);
// Paths are UTF-8 on this system already.
std::string to_fs_narrow(const std::u16string& wide);

}  // namespace pelmo::session
