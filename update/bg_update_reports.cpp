/*
 * Sends the background update's two analytics metrics, the download source and the update result,
 * with the same trailing fields on each. Each public method builds a JSON object and passes it to
 * send_update_report together with a key naming the report and a value to remember. For each
 * metric, the target and value of the last delivery are stored in the settings, so a report equal
 * to them is not sent again. A set of in-flight keys, guarded by the same mutex as those settings
 * reads and writes, blocks an identical report while the first is pending. Completion callbacks
 * run after the mutex is released.
 */
#include "update/bg_update_reports.hpp"

#include <nlohmann/json.hpp>

#include "telemetry/analytics_reporter.hpp"
#include "telemetry/channel_attribution.hpp"
#include "telemetry/reporter_slot.hpp"
#include "update/version_rules.hpp"

namespace pelmo::update {

namespace {

// "bg" stands as "p2p" in reports and their remembered values.
std::string report_source(const std::string& source) { return source == "bg" ? "p2p" : source; }

// Names the metric for log lines and the two settings keys that remember the last delivered target
// and value.
struct report_kind {
  const char* metric;
  const char* version_key;
  const char* value_key;
};
constexpr report_kind download_source_kind{"download_source",
                                           "update_download_source_reported_version",
                                           "update_download_source_reported_value"};
constexpr report_kind update_result_kind{"update_result", "update_result_reported_version",
                                         "update_result_reported_value"};

// Adds the fields both metrics share: source, product, the running and target versions, and the
// channel attribution fields.
nlohmann::json report_tail(nlohmann::json object, const std::string& src,
                           const std::string& target) {
  object["source"] = src;
  object["product"] = "pelmo";
  object["current_version"] = running_version();
  object["target_version"] = target;
  pelmo::telemetry::channel_attribution::write_json_fields(
      object, pelmo::telemetry::load_channel_attribution());
  return object;
}

// Sends one report unless the same one was delivered last or is on its way; the
// delivery is remembered in the settings so it survives restarts.
void send_update_report(pelmo::storage::save_settings_interface& settings, std::mutex& mutex,
                        std::set<std::string>& in_flight, spdlog::logger& log,
                        const report_kind& kind, const std::string& key, const std::string& target,
                        const std::string& value, const nlohmann::json& object,
                        std::function<void(bool)> completion) {
  auto reporter = pelmo::telemetry::current_analytics_reporter();
  // With no reporter, the completion gets false and nothing is recorded.
  if (!reporter) {
    if (completion) completion(false);
    return;
  }
  bool already = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // A report counts as already delivered only when both the stored target and the stored value
    // equal this one's. Its completion then gets true without anything being sent.
    already = settings.get_str(kind.version_key, "") == target &&
              settings.get_str(kind.value_key, "") == value;
    // A key already in flight makes the call return without ever calling this call's completion.
    // Only the pending delivery's own completion will run.
    if (!already && !in_flight.insert(key).second) return;
  }
  if (already) {
    if (completion) completion(true);
    return;
  }
  // settings, mutex, in_flight and log are captured by reference, so they must outlive a delivery
  // that completes later. kind, key, target, value and completion are copied in.
  auto delivered = [&settings, &mutex, &in_flight, &log, kind, key, target, value,
                    completion](bool ok) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Only a success stores target and value, so after a failure the next identical call tries
      // again. In both cases the key leaves in_flight.
      if (ok) {
        settings.set_str(kind.version_key, target);
        settings.set_str(kind.value_key, value);
        log.debug("update_bg_result {} delivered; deduplication state persisted", kind.metric);
      } else {
        log.warn("update_bg_result {} delivery failed; leaving deduplication state unset",
                 kind.metric);
      }
      in_flight.erase(key);
    }
    if (completion) completion(ok);
  };
  // If report_metrics does not take the report, delivered runs at once with false, so the key does
  // not stay in flight.
  if (!reporter->report_metrics(object, pelmo::telemetry::nubel_id, delivered)) delivered(false);
}

}  // namespace

void bg_update_reports::download_source(const std::string& source, const std::string& target) {
  const std::string src = report_source(source);
  nlohmann::json object;
  object["action"] =
      pelmo::telemetry::analytics_action_prefix() + ".web_session.update_bg.download_source." + src;
  object = report_tail(std::move(object), src, target);
  // The reporter is checked here only to skip the log line; send_update_report checks it again and
  // does its own deduplication.
  if (!pelmo::telemetry::current_analytics_reporter()) return;
  m_log->debug("update_bg_result metric=download_source source={} target={}", src, target);
  // The key joins metric, target and source, for example "download_source|2.1|p2p" for source
  // "bg". No completion is passed.
  send_update_report(m_settings, m_mutex, m_in_flight, *m_log, download_source_kind,
                     "download_source|" + target + "|" + src, target, src, object, {});
}

void bg_update_reports::result(const std::string& outcome, const std::string& reason,
                               const std::string& source, const std::string& target,
                               const std::string& verification_failure,
                               std::function<void(bool)> completion) {
  const std::string src = report_source(source);
  // For example, source "bg", outcome "failed" and empty reason and failure give "p2p|failed||".
  // Empty parts keep their places, so results still differ by position.
  const std::string value = src + "|" + outcome + "|" + reason + "|" + verification_failure;
  nlohmann::json object;
  object["action"] = pelmo::telemetry::analytics_action_prefix() +
                     ".web_session.update_bg.update_result." + outcome;
  object["outcome"] = outcome;
  // Empty fields are left out of the JSON object, but they remain part of value and key.
  if (!reason.empty()) object["reason"] = reason;
  if (!verification_failure.empty()) object["verification_failure"] = verification_failure;
  object = report_tail(std::move(object), src, target);
  if (pelmo::telemetry::current_analytics_reporter())
    m_log->debug(
        "update_bg_result metric=update_result outcome={} source={} target={} reason={} "
        "verification_failure={}",
        outcome, src, target, reason, verification_failure);
  send_update_report(m_settings, m_mutex, m_in_flight, *m_log, update_result_kind,
                     "update_result|" + target + "|" + value, target, value, object,
                     std::move(completion));
}

}  // namespace pelmo::update
