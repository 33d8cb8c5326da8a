#pragma once
// One run of the update check: fetches the manifest over HTTPS and decides in
// one pass which features the host applies, which version is announced, whether
// the client update (over HTTP or as a background torrent) and the other modules
// are downloaded, and whether a background task is kept or stopped.
//
// Threads: start_update_check() runs on the caller's thread; the reply and all
// it starts run on the session's network thread. The connection's handler holds
// shared_from_this() until the reply has been handled.
#include <memory>
#include <string>

#include <boost/system/error_code.hpp>
#include <nlohmann/json.hpp>

#include "session/http_connection.hpp"
#include "update/update_services.hpp"

class check_for_update : public std::enable_shared_from_this<check_for_update> {
 public:
  explicit check_for_update(update_services services);
  void start();
  // The reply handling, apart from the transport; public for tests of the rules.
  void handle_manifest(const nlohmann::json& manifest);

 private:
  void on_update_reply(const boost::system::error_code& ec, const pelmo::http_parser& parser,
                       lt::span<const char> body);
  void walk_modules(const nlohmann::json& manifest, bool wanted, bool bg_owns, int rollout);

  update_services m_services;
};

// Starts one run (and the web UI package check) and returns at once.
void start_update_check(const update_services& services);
