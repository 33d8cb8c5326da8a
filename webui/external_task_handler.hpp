#pragma once
// How the web API reaches operating-system and telemetry tasks: notifications,
// add failures, file associations, restart, path pickers, folder and volume
// listings, removal reports and the statistics export.
//
// The web API holds a pointer to one implementation, owned by the session host.
// Operations are called from the web server's worker threads and from the
// session's network thread (relayed requests), possibly at the same time, so an
// implementation guards its own state. `webui_task_handler` is this system's.
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/logger.h>
#include <libtorrent/torrent_status.hpp>
#include <nlohmann/json.hpp>

#include "platform/folder_listing.hpp"

namespace pelmo::webui {

// Folder and volume listings are the platform's own.
using pelmo::platform::listing;
using pelmo::platform::listing_record;
// Picker filters: (name, pattern) pairs.
using path_filters = std::vector<std::pair<std::string, std::string>>;

class external_task_handler {
 public:
  virtual ~external_task_handler() = default;

  // False with `error` set when the notification could not be posted.
  virtual bool post_notification(const std::string& level, const std::string& title,
                                 const std::string& message, const std::string& code,
                                 const std::string& torrent_hash, const std::string& category,
                                 const std::string& label_name, std::string& error) = 0;
  // `error_value` is the value of the failed add's error code.
  virtual void report_add_error(int error_value) = 0;
  // A failed add told in words, as the engine's failed adds are: `reason` is why.
  virtual void report_add_failure(const std::string& reason) = 0;
  virtual bool check_registration() = 0;
  virtual bool reregister() = 0;
  virtual void restart() = 0;
  virtual std::string pick_path(int kind, path_filters filters) = 0;
  // A listing cut short by its limits ends with the record {"truncated": "true"}.
  virtual listing list_folder(const std::string& path, bool folders, bool files) = 0;
  virtual listing list_volumes() = 0;
  // Called before the torrent is removed.
  virtual void report_torrent_removal(const lt::torrent_status& status) = 0;
  virtual void export_stats(nlohmann::json& stats) = 0;
};

}  // namespace pelmo::webui
