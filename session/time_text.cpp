/*
 * Formats a time_t as UTC text with gmtime_r and strftime, or returns empty when conversion fails.
 */
#include "session/time_text.hpp"

namespace pelmo::session {

std::string utc_time_text(std::time_t t) {
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return std::string();
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

}  // namespace pelmo::session
