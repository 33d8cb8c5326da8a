#include "platform/url_opener.hpp"

#include <cctype>
#include <cstdlib>

#include "platform/detached_process.hpp"
#include "session/ascii.hpp"

namespace pelmo::platform {

namespace {

// The scheme, lower-cased; empty when the text does not start with one.
std::string url_scheme(const std::string& url) {
  std::string scheme;
  for (unsigned char c : url) {
    if (c == ':') return scheme;
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return {};
    if (scheme.empty() && !std::isalpha(c)) return {};
    scheme.push_back(pelmo::session::ascii_lower(static_cast<char>(c)));
  }
  return {};
}

}  // namespace

url_opener::url_opener() {
  const char* command = std::getenv("PELMO_OPENER");
  m_command = command && *command ? command : "xdg-open";
}

pid_t url_opener::start(const std::string& url, std::error_code& ec) const {
  ec.clear();
  const std::string scheme = url_scheme(url);
  if (scheme != "http" && scheme != "https" && scheme != "file") {
    ec = std::make_error_code(std::errc::protocol_not_supported);
    return -1;
  }
  // The opener (and the browser it may start) gets none of our descriptors.
  return spawn_detached({m_command, url}, true, ec);
}

}  // namespace pelmo::platform
