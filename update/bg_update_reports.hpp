#pragma once
// The update reports of the background update and of installers from either
// path: where an installer came from ("download_source") and how an update ended
// ("update_result"). Each goes out once per version and value: the last one
// delivered is remembered in the settings (so it survives restarts), and one on
// its way is not sent again. Nothing is sent without an analytics reporter.
//
// Threads: any. m_mutex guards the reports in flight together with the
// remembered values in the settings; it is a leaf (only the settings store is
// called under it), and the delivery's completion runs without it.
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <spdlog/logger.h>

#include "storage/save_settings_interface.hpp"

namespace pelmo::update {

class bg_update_reports {
 public:
  // `settings` outlives the reports and every delivery's completion.
  bg_update_reports(pelmo::storage::save_settings_interface& settings,
                    std::shared_ptr<spdlog::logger> log)
      : m_settings(settings), m_log(std::move(log)) {}
  bg_update_reports(const bg_update_reports&) = delete;
  bg_update_reports& operator=(const bg_update_reports&) = delete;

  // `source` is "bg" (reported as "p2p") or "http"; `target` the update's version.
  void download_source(const std::string& source, const std::string& target);
  // `outcome` "success" or "failed", with its reason and a verification failure
  // (both may be empty). `completion` (may be empty) learns whether the report is
  // delivered, or was delivered before.
  void result(const std::string& outcome, const std::string& reason, const std::string& source,
              const std::string& target, const std::string& verification_failure,
              std::function<void(bool delivered)> completion = {});

 private:
  pelmo::storage::save_settings_interface& m_settings;
  std::shared_ptr<spdlog::logger> m_log;
  std::mutex m_mutex;
  std::set<std::string> m_in_flight;  // guarded by m_mutex
};

}  // namespace pelmo::update
