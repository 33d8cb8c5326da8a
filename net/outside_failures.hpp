#pragma once
// How loudly a failure to reach an outside service is logged: at warning level
// the first time a service fails in this run, at debug after that. A service
// left at its built-in placeholder address, or one unreachable for hours, would
// otherwise write the same error line every minute. Any thread.
#include <string>

#include <spdlog/common.h>

namespace pelmo::net {

// The level for this failure of the service at `url` (its scheme, host and
// port): warning the first time, debug after. At most a few hundred services
// are remembered; beyond that every failure is at debug.
spdlog::level::level_enum outside_failure_level(const std::string& url);

}  // namespace pelmo::net
