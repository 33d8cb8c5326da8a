#pragma once
// The updater's view of the session host, and the update platform services the
// host keeps for the updater. The host implements update_interface; the updater
// calls it from its own threads and from the network thread.
#include <string>

#include <nlohmann/json.hpp>

class update_interface {
 public:
  virtual ~update_interface() = default;
  virtual void on_update_ready(const std::string& module_name) = 0;
  virtual void apply_features(const nlohmann::json& features) = 0;
  virtual void on_new_version_seen(const std::string& version) = 0;
  virtual bool has_bg_task_for(const std::string& version) = 0;
  virtual void stop_bg_task(const std::string& reason) = 0;
  virtual bool start_bg_update(const nlohmann::json& p2p_update) = 0;
};

// File version, signature check and helper paths of downloaded installers.
class update_platform_api {
 public:
  virtual ~update_platform_api() = default;
};
