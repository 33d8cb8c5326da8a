#pragma once
// One download of an update module over HTTPS: writes the module's partial file
// as the body arrives, verifies its signature, moves it into place, tells the
// host, and for the prompted client update asks the install question once both
// prompted downloads are ready.
//
// Threads: start() and every reply run on the session's network thread. The
// connection's handler holds shared_from_this() until the download ends.
#include <fstream>
#include <memory>
#include <string>

#include <boost/system/error_code.hpp>
#include <libtorrent/span.hpp>

#include "session/http_connection.hpp"
#include "update/update_modules.hpp"
#include "update/update_services.hpp"

class download_update : public std::enable_shared_from_this<download_update> {
 public:
  download_update(update_services services, update_module& module, bool prompt);

  // An empty URL means the module's default URL.
  void start(std::string url);

 private:
  void on_download_reply(const boost::system::error_code& ec, const pelmo::http_parser& parser,
                         lt::span<const char> data);
  void complete();
  void ask_install_question();

  update_services m_services;
  update_module& m_module;
  std::ofstream m_partial;
  bool m_prompt;
  bool m_done = false;
};

// The user agent and limits every updater request uses.
inline constexpr const char* update_user_agent = "marrowin_web/user-agent";
