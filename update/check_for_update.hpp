#pragma once
// One run of the update check: fetches the manifest over HTTPS, reads the
// versions of the installers already here apart from the network thread, then
// decides in one pass (plan_update) which features the host applies, which
// version is announced, whether the client update (over HTTP or as a background
// torrent) and the other modules are downloaded, and whether a background task
// is kept or stopped, and carries that out.
//
// Threads: start_update_check() runs on the caller's thread; the reply and all
// it starts run on the session's network thread, apart from the reading of the
// installers' versions (update_services::run_apart). The connection's handler,
// then the work apart, hold shared_from_this() until the reply has been handled.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/system/error_code.hpp>
#include <nlohmann/json.hpp>

#include "net/http_connection.hpp"
#include "update/update_modules.hpp"
#include "update/update_services.hpp"

namespace pelmo::update {

// What the decision reads besides the manifest.
struct update_state {
  std::string local_id;  // the installation's rollout id
  std::string last_cau_version;
  std::int64_t last_cau_time = 0;
  std::int64_t now = 0;
  // A background task runs for the announced version (after the host saw it).
  bool bg_task_active = false;
  // The versions of the updater's files ("0.0.0.0" when missing), by name below
  // the working folder (see read_update_file_versions).
  std::map<std::string, std::string> file_versions;
};

// What one manifest asks for, given the state.
struct update_plan {
  std::string new_version;
  // stop_bg_task() calls, in order, with their reasons.
  std::vector<std::string> stop_bg_reasons;
  std::optional<bg_update_request> start_bg;
  bool p2p_hit = false;
  bool bg_active = false;  // a task runs on after the stops
  bool bg_owns = false;    // the background task, not HTTP, brings the client update
  bool http_client = false;
  bool cau = false;  // the prompted client update with the offers
  std::string cau_url;
  std::int32_t rollout = 100;
  // Modules to download: name and URL (empty: the module's default).
  std::vector<std::pair<std::string, std::string>> modules;
};

// The decision alone. `log` (may be null) gets the decision's lines. Throws on a
// manifest whose values have the wrong type (the reply is then dropped).
update_plan plan_update(const nlohmann::json& manifest, const update_state& state,
                        spdlog::logger* log);

// The versions plan_update compares: every module's download and installed file
// and the client's partial download. Reads only installers' trailers; apart from
// the network thread (asserted).
std::map<std::string, std::string> read_update_file_versions(const update_services& services);

class check_for_update : public std::enable_shared_from_this<check_for_update> {
 public:
  explicit check_for_update(update_services services);
  void start();
  // The reply handling, apart from the transport: reads the versions apart,
  // then decides and acts on the network thread, then calls `handled` (unless
  // the updater was closed). Network thread.
  void handle_manifest(nlohmann::json manifest, std::function<void()> handled = {});

 private:
  void on_update_reply(const boost::system::error_code& ec, const pelmo::net::http_parser& parser,
                       lt::span<const char> body);
  void carry_out(const nlohmann::json& manifest,
                 const std::map<std::string, std::string>& versions);
  void start_download(update_module& module, bool prompt, const std::string& url);

  update_services m_services;
};

// Starts one run (and the web UI package check) and returns at once.
void start_update_check(const update_services& services);

}  // namespace pelmo::update
