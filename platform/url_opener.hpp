#pragma once
// url_opener starts the desktop's URL opener ("xdg-open", or the program named by
// PELMO_OPENER) with the URL as its one argument, never through a shell, and only
// for http, https and file URLs. It keeps no state beyond its command and may be
// called from any thread.
#include <sys/types.h>

#include <string>
#include <system_error>

namespace pelmo::platform {

class url_opener {
 public:
  // The command from PELMO_OPENER when set and not empty, else "xdg-open".
  url_opener();
  explicit url_opener(std::string command) : m_command(std::move(command)) {}

  const std::string& command() const { return m_command; }
  // Starts the opener and leaves the child to the caller (linux_platform awaits
  // its exit status): its pid, or -1 with `ec` set when the URL's scheme is not
  // http, https or file, or the opener could not be started.
  pid_t start(const std::string& url, std::error_code& ec) const;

 private:
  std::string m_command;
};

}  // namespace pelmo::platform
