#pragma once
// One step of choosing and opening the web UI's entry (the policy's decision,
// the probe of the remote site, the embedded view's navigation and its local
// fall-back), as reported to the analytics collector.
//
// Threads: the record is a value; the senders copy the process-wide reporter
// slot and may run on any thread.
#include <string>

#include <nlohmann/json.hpp>

namespace pelmo::app {

namespace webui_entry_stage {
enum : int { decision = 0, remote_probe = 1, navigation = 2, local_fallback = 3 };
}
namespace webui_entry_result {
enum : int { attempt = 0, failed = 1, target = 2, current = 3 };
}

struct webui_entry_metric {
  int stage = webui_entry_stage::decision;
  int result = webui_entry_result::attempt;
  std::string entry_mode;      // empty: left out
  std::string source;          // empty: left out
  std::string surface;         // "embedded" or "external"; empty: left out
  std::string failure_reason;  // empty: left out
  int http_status = 0;         // 0: left out
  int error_code = 0;          // 0: left out
};

// "unknown" for numbers outside the tables.
const char* webui_entry_stage_name(int stage);
const char* webui_entry_result_name(int result);

nlohmann::json make_webui_entry_metric_json(const webui_entry_metric& metric);

// Sends the metric as a metrics report when a reporter exists; else nothing.
void post_webui_entry_metric(const webui_entry_metric& metric);

}  // namespace pelmo::app
