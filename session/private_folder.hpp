#pragma once
// Folders only this user may use: what lies in them (a lock, a socket, a page
// with a secret) must not be reached or replaced by anyone else. Any thread.
#include <string>
#include <system_error>

namespace pelmo::session {

// True when `folder` itself (a link is not followed) is a folder owned by this
// user; a wider mode is narrowed to 0700. Otherwise false with `ec` (permission
// denied for a link, another file type or another owner).
bool claim_private_folder(const std::string& folder, std::error_code& ec);

}  // namespace pelmo::session
