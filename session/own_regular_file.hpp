#pragma once
// Opening a file of the program's own for reading when anyone may have put
// something else at its name: a link is never followed, a named pipe or a device
// never waited on or opened, another user's file never trusted. Plain functions;
// any thread.
#include <string>
#include <system_error>

#include "session/owned_fd.hpp"

namespace pelmo::session {

// What stood at the name instead of a regular file of ours; the error's message
// says it in words for the log ("a named pipe").
enum class not_own_file : int {
  link = 1,
  pipe,
  socket,
  device,
  folder,
  other_owner,
};
const std::error_category& not_own_file_category();
std::error_code make_error_code(not_own_file e);

// Opens `path` read-only. Only a regular file that this process's user owns is
// opened; anything else is left closed with `ec` in not_own_file_category, and a
// missing or unreadable file gives the system's error. Never blocks on what it
// finds.
owned_fd open_own_regular_file(const std::string& path, std::error_code& ec);

// True when `ec` says something other than a file of ours stood at the name.
bool is_not_own_file(const std::error_code& ec);

}  // namespace pelmo::session

namespace std {
template <>
struct is_error_code_enum<pelmo::session::not_own_file> : true_type {};
}  // namespace std
