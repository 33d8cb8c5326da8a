/*
 * Gives the stage and result numbers of a web UI entry metric their names, and sends the metric as
 * a JSON object to the current analytics reporter. Any number outside the known cases becomes
 * "unknown", so the action string always has all of its parts.
 */
#include "app/webui_entry_metric.hpp"

#include "telemetry/analytics_reporter.hpp"
#include "telemetry/reporter_slot.hpp"

namespace pelmo::app {

const char* webui_entry_stage_name(int stage) {
  switch (stage) {
    case webui_entry_stage::decision:
      return "decision";
    case webui_entry_stage::remote_probe:
      return "remote_probe";
    case webui_entry_stage::navigation:
      return "navigation";
    case webui_entry_stage::local_fallback:
      return "local_fallback";
    default:
      return "unknown";
  }
}

const char* webui_entry_result_name(int result) {
  switch (result) {
    case webui_entry_result::attempt:
      return "attempt";
    case webui_entry_result::failed:
      return "failed";
    case webui_entry_result::target:
      return "target";
    case webui_entry_result::current:
      return "current";
    default:
      return "unknown";
  }
}

nlohmann::json make_webui_entry_metric_json(const webui_entry_metric& metric) {
  const std::string stage = webui_entry_stage_name(metric.stage);
  const std::string result = webui_entry_result_name(metric.result);
  nlohmann::json object = nlohmann::json::object();
  // Example: stage navigation with result failed gives the action
  // "webui_entry.v1.pelmo.navigation.failed".
  object["action"] = "webui_entry.v1.pelmo." + stage + "." + result;
  object["schema_version"] = 1;
  object["product"] = "pelmo";
  object["stage"] = stage;
  object["result"] = result;
  // Empty strings and zero numbers are left out, so a zero http_status or error_code looks the
  // same as an absent one.
  if (!metric.entry_mode.empty()) object["entry_mode"] = metric.entry_mode;
  if (!metric.source.empty()) object["source"] = metric.source;
  if (!metric.surface.empty()) object["surface"] = metric.surface;
  if (!metric.failure_reason.empty()) object["failure_reason"] = metric.failure_reason;
  if (metric.http_status != 0) object["http_status"] = metric.http_status;
  if (metric.error_code != 0) object["error_code"] = metric.error_code;
  return object;
}

void post_webui_entry_metric(const webui_entry_metric& metric) {
  const auto reporter = pelmo::telemetry::current_analytics_reporter();
  // With no reporter installed, the metric is dropped without notice.
  if (!reporter) return;
  reporter->report_metrics(make_webui_entry_metric_json(metric), pelmo::telemetry::nubel_id, {});
}

}  // namespace pelmo::app
