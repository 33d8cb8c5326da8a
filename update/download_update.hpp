#pragma once
// One download of an update module over HTTPS: writes the module's partial file
// as the body arrives, verifies its signature, moves it into place, tells the
// host, and for the prompted client update asks the install question once both
// prompted downloads are ready.
//
// Threads: start() and every reply run on the session's network thread; the
// signature check, the move into place and the hashing of the installer run
// apart (update_services::run_apart), the rest back on the network thread. The
// connection's handler, then the work apart, hold shared_from_this() until the
// download ends.
#include <fstream>
#include <memory>
#include <string>

#include <boost/system/error_code.hpp>
#include <libtorrent/span.hpp>

#include "net/http_connection.hpp"
#include "update/update_modules.hpp"
#include "update/update_services.hpp"

namespace pelmo::update {

class download_update : public std::enable_shared_from_this<download_update> {
 public:
  download_update(update_services services, update_module& module, bool prompt);

  // An empty URL means the module's default URL.
  void start(std::string url);

 private:
  void on_download_reply(const boost::system::error_code& ec, const pelmo::net::http_parser& parser,
                         lt::span<const char> data);
  void complete();
  // Apart from the network thread: the new version, or empty when the download
  // is refused (not verified, not newer, not staged).
  std::string verify_and_stage();
  // Network thread.
  void report();
  void ask_install_question();

  update_services m_services;
  update_module& m_module;
  std::ofstream m_partial;
  bool m_prompt;
  bool m_done = false;
  std::string m_new_version;  // written apart, read after
};

// The user agent and limits every updater request uses.
inline constexpr const char* update_user_agent = "marrowin_web/user-agent";

// A GET of `url` as the updater sends it: 5 s, 5 redirects, IPv4, the updater's
// TLS trust, ended by the resolver's shutdown.
pelmo::net::http_request update_request(const update_services& services, const std::string& url);

}  // namespace pelmo::update
