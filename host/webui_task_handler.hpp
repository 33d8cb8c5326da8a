#pragma once
// The web API's host tasks on this system: notifications, add failures, the file
// and magnet registration, restart, the path picker and the folder and volume
// listings go to the platform; removals are reported and counted in the seeding
// statistics, whose export asks the resume store first.
//
// Owned by the session host, built before the web API and destroyed after it;
// the platform, the resume store and the statistics are borrowed and outlive it. Its
// operations run on the web server's worker threads and on the session's network
// thread (relayed requests), possibly at the same time. It keeps no state of its
// own apart from a mutex that keeps two association repairs from interleaving;
// the platform and the stores guard theirs.
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/logger.h>

#include "platform/platform_api.hpp"
#include "storage/save_resume.hpp"
#include "telemetry/neo_stats_calculator.hpp"
#include "webui/external_task_handler.hpp"

namespace pelmo::host {

class webui_task_handler final : public pelmo::webui::external_task_handler {
 public:
  // The highest notification kind the web UI may ask for.
  static constexpr int max_notification_kind = 14;

  // The loggers may be null.
  webui_task_handler(pelmo::platform::platform_api& platform, pelmo::storage::save_resume& resume,
                     pelmo::telemetry::neo_stats_calculator& stats,
                     std::shared_ptr<spdlog::logger> notification_log,
                     std::shared_ptr<spdlog::logger> registration_log,
                     std::shared_ptr<spdlog::logger> stats_log);

  bool post_notification(const std::string& level, const std::string& title,
                         const std::string& message, const std::string& code,
                         const std::string& torrent_hash, const std::string& category,
                         const std::string& label_name, std::string& error) override;
  void report_add_error(int error_value) override;
  void report_add_failure(const std::string& reason) override;
  bool check_registration() override;
  bool reregister() override;
  void restart() override;
  std::string pick_path(int kind, pelmo::webui::path_filters filters) override;
  pelmo::platform::listing list_folder(const std::string& path, bool folders, bool files) override;
  pelmo::platform::listing list_volumes() override;
  void report_torrent_removal(const lt::torrent_status& status) override;
  void export_stats(nlohmann::json& stats) override;

 private:
  // The notification of a failed add, saying `text`.
  void notify_add_failure(const std::string& text);

  pelmo::platform::platform_api& m_platform;
  pelmo::storage::save_resume& m_resume;
  pelmo::telemetry::neo_stats_calculator& m_stats;
  std::shared_ptr<spdlog::logger> m_notification_log;
  std::shared_ptr<spdlog::logger> m_registration_log;
  std::shared_ptr<spdlog::logger> m_stats_log;
  std::mutex m_register_mutex;  // one association repair at a time
};

}  // namespace pelmo::host
