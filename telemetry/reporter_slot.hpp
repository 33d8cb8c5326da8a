#pragma once
// The process-wide analytics reporter slot. The shell fills it after the session
// host exists and empties it at the start of shutdown; every report site copies
// the pointer and does nothing while it is empty. Reads and writes are atomic,
// so any thread may copy it.
#include <memory>

#include "telemetry/analytics_reporter.hpp"

namespace pelmo::telemetry {

std::shared_ptr<analytics_reporter> current_analytics_reporter();
void set_current_analytics_reporter(std::shared_ptr<analytics_reporter> reporter);

}  // namespace pelmo::telemetry
