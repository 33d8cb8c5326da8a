#pragma once
// The one object through which the program sends usage events, metrics,
// analytics-form events and the legacy check ping. Report sites never hold it
// themselves: they copy the process-wide slot (telemetry/reporter_slot.hpp) and
// do nothing while it is empty. Every operation is safe from any thread.
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/analytics_event_sink.hpp"

namespace pelmo::telemetry {

// The product number every report of this program carries.
constexpr int nubel_id = 4104;

// "v3." followed by the running version; callers append ".part.part" to build
// the "action" member of their events.
std::string analytics_action_prefix();

class analytics_reporter : public pelmo::platform::analytics_event_sink {
 public:
  ~analytics_reporter() override = default;

  // Sends the object as the event "web_" + name with the installation's channel id.
  virtual void report_event(const std::string& name, const nlohmann::json& object, int id) = 0;
  // Sends a metrics report at once; false when stopped or refused. The completion
  // (may be empty) is told later whether the report was delivered.
  virtual bool report_metrics(const nlohmann::json& object, int id,
                              std::function<void(bool delivered)> completion) = 0;
  void report_ga_event(bool non_interactive, const std::string& category, const std::string& action,
                       const std::string& label, bool value) override = 0;
  virtual void report_cfu() = 0;
  virtual void configure_periodic_report(int hours) = 0;
  // The installation's local id: 40 lowercase hex digits.
  virtual std::string local_id() = 0;
  virtual void flush() = 0;
  // Blocks until nothing is in flight or the time is up; true when all completed.
  virtual bool wait_for_pending(int milliseconds) = 0;
  virtual void stop() = 0;
};

}  // namespace pelmo::telemetry
