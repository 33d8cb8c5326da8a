#pragma once
// Opens a folder in the desktop's file manager: "xdg-open" with the folder's
// file URL, started without a shell and not waited for (a detached thread reaps
// it). Any thread may call it; failures are silent.
#include <string>

namespace pelmo::webui {

void open_folder_in_desktop(const std::string& folder);

// "file://" followed by the absolute path, every byte outside the unreserved
// characters and "/" percent-encoded.
std::string file_url_for_path(const std::string& path);

}  // namespace pelmo::webui
