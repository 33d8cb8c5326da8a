#include "webui/folder_opener.hpp"

#include <filesystem>
#include <system_error>

#include "platform/detached_process.hpp"
#include "session/program_spawn.hpp"
#include "session/web_text.hpp"

namespace pelmo::webui {

std::string file_url_for_path(const std::string& path) {
  std::error_code ec;
  std::string absolute = std::filesystem::absolute(path, ec).string();
  // If the path cannot be made absolute, it is encoded as given.
  if (ec) absolute = path;
  return "file://" + pelmo::session::percent_encode(absolute, "/");
}

void open_folder_in_desktop(const std::string& folder) {
  pelmo::session::spawn_request request;
  request.argv = {"xdg-open", file_url_for_path(folder)};
  request.search_path = true;
  request.group = pelmo::session::spawn_request::grouping::own_group;
  for (auto& stream : request.standard) stream = pelmo::session::child_stream::null_device();
  std::error_code ec;
  const pid_t pid = pelmo::session::spawn_program(request, ec);
  // A negative pid means nothing started, so there is no child to reap.
  if (pid < 0) return;
  pelmo::platform::reap_in_background(pid);
}

}  // namespace pelmo::webui
