#pragma once
// The updater's view of the session host, and the update platform services the
// host keeps for the updater. The host implements update_interface; the updater
// calls it from the network thread (manifest replies, downloads) and the thread
// that pumps alerts (a finished background update).
#include <string>

#include <nlohmann/json.hpp>

namespace spdlog {
class logger;
}

namespace pelmo::update {

// A background update as the manifest's "p2p_update" asks for it.
struct bg_update_request {
  std::string version;
  std::string magnet_uri;
  int rollout = 0;
  int webseed_delay_seconds = 300;
  bool debug_show_in_ui = false;
};

class update_interface {
 public:
  virtual ~update_interface() = default;
  // A module's verified download is in place; `prompt` marks the client update
  // that asks the user to install at once.
  virtual void on_update_ready(const std::string& module_name, const std::string& version,
                               bool prompt) = 0;
  virtual void apply_features(const nlohmann::json& features) = 0;
  virtual void on_new_version_seen(const std::string& version) {}
  virtual bool has_bg_task_for(const std::string& version) { return false; }
  virtual void stop_bg_task(const std::string& version, const char* reason) {}
  // Whether a task now runs for the request.
  virtual bool start_bg_update(const bg_update_request& request) { return false; }
};

// File version, signature check and helper paths of downloaded installers.
// Stateless; any thread.
class update_platform_api {
 public:
  virtual ~update_platform_api() = default;
  // "a.b.c.d"; "0.0.0.0" for a missing file or one without version data.
  virtual std::string file_version(const std::string& path) = 0;
  // True when the file is signed by an allowed signer; otherwise `reason` says why.
  virtual bool verify_signature(const std::string& path, spdlog::logger& log, std::string& reason) {
    const bool ok = verify(path, log);
    reason = ok ? "" : "verification_failed";
    return ok;
  }
  virtual bool verify(const std::string& path, spdlog::logger& log) = 0;
  virtual bool has_helper_update() = 0;
  // Moves the staged helper over the installed one once it passes the checks the
  // helper is started under; a staged helper that fails them is removed (logged)
  // and the installed one stays. False when a staged helper was not promoted.
  virtual bool promote_helper_update(spdlog::logger& log) = 0;
  virtual std::string helper_path() = 0;
};

}  // namespace pelmo::update
