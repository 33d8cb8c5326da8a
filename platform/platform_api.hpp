#pragma once
// The operating-system services the session host, the web API's host tasks and
// the shell use. One object per process, made by the program before the host and
// outliving it; every operation may be called from any thread.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/logger.h>

#include "platform/analytics_event_sink.hpp"

namespace pelmo::platform {

class platform_api {
 public:
  using record = std::map<std::string, std::string>;
  using file_filter = std::pair<std::string, std::string>;  // name, extension

  virtual ~platform_api() = default;

  // Start at log-on (the "autostart" setting).
  virtual void set_autostart(bool enable) = 0;
  // Opens the URL in the default browser; a failure is logged on `log` and shown
  // as a notification. Invalid UTF-8 throws std::range_error before anything runs.
  virtual void open_url(const std::string& user, const std::string& password, std::string url,
                        const std::string& media, const std::shared_ptr<spdlog::logger>& log,
                        bool automatic, bool first_run) = 0;
  // A new unique id as 32 lower-case hexadecimal digits.
  virtual std::string new_uid() = 0;
  // True when shown at once. An invalid UTF-8 title throws std::range_error.
  virtual bool show_notification(int level, const std::string& title, const std::string& text,
                                 int kind, const std::string& torrent_hash,
                                 const std::string& category, const std::string& label) = 0;
  virtual bool set_tooltip(const std::string& text) = 0;
  // Whether the file and magnet registration is intact / repairs it.
  virtual bool check_associations(const std::shared_ptr<spdlog::logger>& log) = 0;
  virtual bool register_associations(const std::shared_ptr<spdlog::logger>& log) = 0;
  // Ask the main window for a restart / the installer launch; nonzero when posted.
  virtual int post_restart() = 0;
  virtual int post_launch_update() = 0;
  // mode 0 open a file, 1 choose a folder, 2 save a file; empty when cancelled.
  virtual std::string pick_path(int mode, std::vector<file_filter> filters) = 0;
  // The records of folder_listing.hpp; a listing cut short by its limits ends
  // with the record {"truncated": "true"}.
  virtual std::vector<record> list_folder(const std::string& path, bool folders, bool files) = 0;
  virtual std::vector<record> list_volumes() = 0;
  // The reporter for the platform's own events; empty stops them.
  virtual void set_analytics_reporter(std::shared_ptr<analytics_event_sink> reporter) {
    (void)reporter;
  }
};

}  // namespace pelmo::platform
