#pragma once
// A session host in a fresh data folder: APPDATA points at a temp folder, the
// working folder is the data folder (as in the program), the engine starts
// listening on 127.0.0.1 only, and the engine part of "settings.dat" is prepared
// so that it stays there with DHT, LSD, UPnP and NAT-PMP off. PELMO_ENDPOINTS empties the DHT
// routers so nothing leaves the machine. Test thread only.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "host/web_session.hpp"
#include "platform/linux_platform.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/loopback_swarm.hpp"
#include "tests/support/scoped_env.hpp"

// The Authorization header of the web user start_with_admin() makes (admin:secret).
inline const http_header_list admin_authorization = {{"Authorization", "Basic YWRtaW46c2VjcmV0"}};

// Uploads the .torrent as the web UI does ("add-file"), as the web user admin.
http_response upload_torrent(pelmo::host::web_session& host, const loopback::test_torrent& t);

class host_fixture {
 public:
  // Runs on the new, empty data folder before anything is written into it (a
  // test mounts a small volume there); what it returns is kept until the host
  // is gone.
  using data_dir_hook = std::function<std::shared_ptr<void>(const std::string& data_dir)>;
  explicit host_fixture(const data_dir_hook& prepare_data_dir = nullptr);
  ~host_fixture();

  // Builds the host (again, after reset()); the download folder is downloads(),
  // and its HTTP server takes ephemeral ports.
  pelmo::host::web_session& build();
  // Builds the host with the web user admin:secret, builds it again (the users are
  // read at the start) and starts its server; throws when the server does not start.
  pelmo::host::web_session& start_with_admin();
  // Shuts the host down and destroys it.
  void reset();
  pelmo::host::web_session& host() { return *m_host; }
  // The update platform services the next build() hands the host (none by default).
  void set_update_platform(pelmo::update::update_platform_api* platform) {
    m_update_platform = platform;
  }
  pelmo::platform::linux_platform& platform() { return m_platform; }
  // The tests' HTTP client runs in this process, whose sign-ins the program's
  // server refuses: build() lets them in unless told to keep them out, as the
  // program does.
  void keep_own_sign_ins_out() { m_own_sign_ins = false; }

  std::string data_dir() const;
  std::string downloads() const { return m_root.file("downloads"); }
  const loopback::temp_folder& root() const { return m_root; }

  // Pumps the host's alerts until `done` holds; false when `timeout` passes.
  bool pump_until(std::chrono::milliseconds timeout, const std::function<bool()>& done);

 private:
  loopback::temp_folder m_root;
  scoped_env m_appdata;
  scoped_env m_endpoints;
  std::string m_old_cwd;
  std::shared_ptr<void> m_data_dir_holder;
  pelmo::platform::linux_platform m_platform;
  std::unique_ptr<pelmo::host::web_session> m_host;
  pelmo::update::update_platform_api* m_update_platform = nullptr;
  bool m_own_sign_ins = true;
};
