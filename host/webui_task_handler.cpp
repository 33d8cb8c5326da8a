/*
 * Carries out the web API's host tasks by handing them to the platform, after checking parameters
 * and turning failures into error text or notifications. post_notification validates the level
 * letter and the numeric code before showing anything. Both add-failure reports share one
 * notification path with a fixed kind. A removal is sent to analytics and counted in the seeding
 * statistics, and the statistics export waits until the resume store reports its torrents loaded.
 */
#include "host/webui_task_handler.hpp"

#include <climits>
#include <cstdint>
#include <ctime>
#include <map>
#include <stdexcept>
#include <utility>

#include "session/ui_language.hpp"
#include "session/utf_text.hpp"
#include "telemetry/reporter_slot.hpp"
#include "webui/host_actions.hpp"

namespace pelmo::host {

namespace {

// The notification kind used by both add-failure reports.
constexpr int failure_adding_torrent = 9;

// The web UI's level letters as the platform's levels; built once.
const std::map<std::string, int>& notification_levels() {
  // "i" maps to 2, "w" to 1 and "e" to 0. Any other string, including an empty or upper-case one,
  // makes post_notification fail.
  static const std::map<std::string, int> levels{{"i", 2}, {"w", 1}, {"e", 0}};
  return levels;
}

// Only the first {} is replaced, and a pattern without one comes back unchanged; e.g. ("Error {}",
// 5) gives "Error 5".
std::string with_value(std::string pattern, int value) {
  const std::size_t at = pattern.find("{}");
  if (at != std::string::npos) pattern.replace(at, 2, std::to_string(value));
  return pattern;
}

}  // namespace

webui_task_handler::webui_task_handler(pelmo::platform::platform_api& platform,
                                       pelmo::storage::save_resume& resume,
                                       pelmo::telemetry::neo_stats_calculator& stats,
                                       std::shared_ptr<spdlog::logger> notification_log,
                                       std::shared_ptr<spdlog::logger> registration_log,
                                       std::shared_ptr<spdlog::logger> stats_log)
    : m_platform(platform),
      m_resume(resume),
      m_stats(stats),
      m_notification_log(std::move(notification_log)),
      m_registration_log(std::move(registration_log)),
      m_stats_log(std::move(stats_log)) {}

bool webui_task_handler::post_notification(const std::string& level, const std::string& title,
                                           const std::string& message, const std::string& code,
                                           const std::string& torrent_hash,
                                           const std::string& category,
                                           const std::string& label_name, std::string& error) {
  if (m_notification_log)
    m_notification_log->debug(
        "level {} title {} message {} code {} torrent_hash {} category {} label_name {}",
        pelmo::session::printable_log_text(level), pelmo::session::printable_log_text(title),
        pelmo::session::printable_log_text(message), pelmo::session::printable_log_text(code),
        pelmo::session::printable_log_text(torrent_hash),
        pelmo::session::printable_log_text(category),
        pelmo::session::printable_log_text(label_name));

  const auto& levels = notification_levels();
  const auto found = levels.find(level);
  if (found == levels.end()) {
    error = "Can't use '" + level + "' as value for level parameter";
    return false;
  }
  long long kind = 0;
  // read_leading_number fills `kind` and returns an empty string on success. Otherwise it returns
  // a description of the problem, which becomes part of `error`.
  const std::string problem =
      pelmo::webui::read_leading_number(code, INT_MIN, INT_MAX, "stoi", kind);
  if (!problem.empty()) {
    error = "Can't use value '" + code + "' for code parameter - " + problem;
    return false;
  }
  // The range check follows parsing: "15" parses but exceeds max_notification_kind (14) and fails,
  // and so does "-1".
  if (kind < 0 || kind > max_notification_kind) {
    error = "Can't use out-of-range value '" + code +
            "' for code parameter - valid values are 0 to " +
            std::to_string(max_notification_kind) + ", inclusive";
    return false;
  }

  bool shown = false;
  try {
    // The cast to int is exact, because `kind` was just checked to lie in 0..14.
    shown = m_platform.show_notification(found->second, title, message, static_cast<int>(kind),
                                         torrent_hash, category, label_name);
  } catch (const std::range_error&) {
    // A title that is not UTF-8 is the caller's bad input, not a failure to throw.
    shown = false;
  }
  // A false from the platform and a caught range_error both end here with the same error text.
  if (!shown) error = "Can't post notification";
  return shown;
}

void webui_task_handler::report_add_error(int error_value) {
  if (m_notification_log) m_notification_log->debug("add torrent error code {}", error_value);
  // The number appears inside the localized "Error {}" text, so error value 5 becomes "Error 5"
  // when the translation keeps its {}.
  notify_add_failure(with_value(pelmo::session::localize("Error {}"), error_value));
}

void webui_task_handler::report_add_failure(const std::string& reason) {
  if (m_notification_log)
    m_notification_log->debug("add torrent error {}", pelmo::session::printable_log_text(reason));
  notify_add_failure(reason);
}

void webui_task_handler::notify_add_failure(const std::string& text) {
  try {
    // The notification uses level 0 and the fixed failure kind. Its result is ignored, since
    // neither report returns anything to its caller.
    m_platform.show_notification(0, pelmo::session::localize("Torrent Add Failed"), text,
                                 failure_adding_torrent, "", "", "");
  } catch (const std::range_error&) {
    // A damaged translation; the add failure itself is already answered.
  }
}

bool webui_task_handler::check_registration() {
  return m_platform.check_associations(m_registration_log);
}

bool webui_task_handler::reregister() {
  // Two repairs wait for each other; check_registration takes no lock.
  std::lock_guard<std::mutex> lock(m_register_mutex);
  return m_platform.register_associations(m_registration_log);
}

void webui_task_handler::restart() { m_platform.post_restart(); }

std::string webui_task_handler::pick_path(int kind, pelmo::webui::path_filters filters) {
  return m_platform.pick_path(kind, std::move(filters));
}

pelmo::platform::listing webui_task_handler::list_folder(const std::string& path, bool folders,
                                                         bool files) {
  return m_platform.list_folder(path, folders, files);
}

pelmo::platform::listing webui_task_handler::list_volumes() { return m_platform.list_volumes(); }

void webui_task_handler::report_torrent_removal(const lt::torrent_status& status) {
  // If the time is unknown or cannot be converted to UTC, the method throws before reporting or
  // counting anything.
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  if (now == static_cast<std::time_t>(-1) || !::gmtime_r(&now, &utc))
    throw std::runtime_error("could not convert calendar time to UTC time");
  if (auto reporter = pelmo::telemetry::current_analytics_reporter()) {
    nlohmann::json event = nlohmann::json::object();
    event["action"] =
        pelmo::telemetry::analytics_action_prefix() + ".webui_task_handler.torrent_removal";
    event["seeding_period"] = static_cast<std::int64_t>(status.seeding_duration.count());
    reporter->report_event("torrent_removal", event, pelmo::telemetry::nubel_id);
  }
  // The removal is counted even when no analytics reporter exists.
  m_stats.on_torrent_removed(status, static_cast<std::int64_t>(now));
}

void webui_task_handler::export_stats(nlohmann::json& stats) {
  pelmo::storage::save_resume::load_state state =
      pelmo::storage::save_resume::load_state::not_loaded;
  std::int32_t count = 0;
  // Fills the load state and the pending count. Only a fully loaded store lets the export touch
  // `stats`; otherwise `stats` is left unchanged.
  m_resume.load_status(state, count);
  if (state != pelmo::storage::save_resume::load_state::loaded) {
    if (m_stats_log) m_stats_log->debug("No stats export - torrents not loaded, {} pending", count);
    return;
  }
  m_stats.export_stats(stats);
}

}  // namespace pelmo::host
