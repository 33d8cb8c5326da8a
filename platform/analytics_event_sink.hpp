#pragma once
// What the platform services report through: the analytics-form events of the
// process-wide reporter, which implements this. Any thread.
#include <string>

namespace pelmo::platform {

class analytics_event_sink {
 public:
  virtual ~analytics_event_sink() = default;
  virtual void report_ga_event(bool non_interactive, const std::string& category,
                               const std::string& action, const std::string& label, bool value) = 0;
};

}  // namespace pelmo::platform
