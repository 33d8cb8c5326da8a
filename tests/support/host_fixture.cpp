/*
 * Sets up and tears down a host for tests. The constructor points APPDATA and PELMO_ENDPOINTS at a
 * temporary root, prepares the data folder, makes it the working folder and writes settings.dat
 * from a throwaway session. build() then makes a fresh web_session that reads them, and reset()
 * shuts it down. start_with_admin() builds twice, because users.conf must exist before the host
 * that reads it starts.
 */
#include "tests/support/host_fixture.hpp"

#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "session/data_paths.hpp"
#include "storage/save_settings.hpp"
#include "tests/support/host_parts.hpp"

host_fixture::host_fixture(const data_dir_hook& prepare_data_dir)
    : m_root("pelmo-host"),
      m_appdata("APPDATA", m_root.path().c_str()),
      m_endpoints("PELMO_ENDPOINTS", m_root.file("endpoints.json").c_str()) {
  std::ofstream(m_root.file("endpoints.json"))
      << R"({"dht_router_maker": "", "dht_router_sibling": ""})";
  char cwd[PATH_MAX];
  // The current folder is kept so that the destructor can go back to it after the chdir into the
  // data folder.
  if (::getcwd(cwd, sizeof(cwd))) m_old_cwd = cwd;
  std::string error;
  if (!pelmo::session::prepare_app_data_dir(&error)) throw std::runtime_error(error);
  if (prepare_data_dir) {
    // The hook's return value is held in m_data_dir_holder for the fixture's life, and the folder
    // is prepared a second time, over whatever the hook left at that path.
    m_data_dir_holder = prepare_data_dir(pelmo::session::app_data_dir());
    if (!pelmo::session::prepare_app_data_dir(&error)) throw std::runtime_error(error);
  }
  std::filesystem::create_directories(downloads());
  if (::chdir(pelmo::session::app_data_dir().c_str()) != 0) throw std::runtime_error("chdir");

  // The engine settings the host loads from "settings.dat".
  auto ses = loopback::make_session();
  // The session exists only to give save_settings the settings it writes; it is destroyed when the
  // constructor ends.
  pelmo::storage::save_settings settings(*ses, pelmo::session::settings_file_path());
  lt::error_code ec;
  settings.save(ec);
  if (ec) throw std::runtime_error("cannot write settings.dat: " + ec.message());
}

host_fixture::~host_fixture() {
  // The host is shut down before the working folder changes back.
  reset();
  if (!m_old_cwd.empty() && ::chdir(m_old_cwd.c_str()) != 0) {
  }
}

pelmo::host::web_session& host_fixture::build() {
  // Any earlier host is shut down first, so two hosts never share the data folder.
  reset();
  // Where a "settings.dat" names no listen interfaces, the engine listens where it
  // started to: the program's own start would be every interface.
  constexpr int log_level = 1;
  lt::settings_pack start = pelmo::host::make_session_settings(log_level);
  start.set_str(lt::settings_pack::listen_interfaces,
                loopback::network_settings().get_str(lt::settings_pack::listen_interfaces));
  m_host = std::make_unique<pelmo::host::web_session>(downloads(), &m_platform, m_update_platform,
                                                      log_level, std::move(start));
  // Port 0 lets the server take ephemeral ports; webui_port() reports the one it got.
  m_host->set_http_base_port(0);
  if (m_own_sign_ins) parts(*m_host).users().refuse_own_process(false);
  return *m_host;
}

pelmo::host::web_session& host_fixture::start_with_admin() {
  parts(build()).users().set_user("admin", "secret", 0);
  std::error_code ec;
  parts(*m_host).users().save_users(pelmo::session::users_conf_path(), ec);
  if (ec) throw std::runtime_error("cannot write users.conf");
  // The first host only wrote users.conf; the fresh build reads it when it starts.
  reset();
  pelmo::host::web_session& host = build();
  if (!host.start()) throw std::runtime_error("the server did not start");
  return host;
}

void host_fixture::reset() {
  if (!m_host) return;
  m_host->shutdown();
  m_host.reset();
}

std::string host_fixture::data_dir() const { return pelmo::session::app_data_dir(); }

bool host_fixture::pump_until(std::chrono::milliseconds timeout,
                              const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Waits up to 50 ms for an alert before pumping, so the loop does not spin; unlike
    // eventually(), `timeout` is not scaled by wait_scale.
    parts(*m_host).session().wait_for_alert(std::chrono::milliseconds(50));
    m_host->pump_alerts();
  }
  return true;
}

http_response upload_torrent(pelmo::host::web_session& host, const loopback::test_torrent& t) {
  using pelmo::host::parts;
  // The token goes in the query string, and the torrent goes as the only part of a multipart body
  // whose boundary matches the Content-Type header.
  return http_request(
      host.webui_port(), "POST",
      "/gui/?token=" + parts(host).users().api_token() + "&action=add-file",
      {admin_authorization.front(), {"Content-Type", "multipart/form-data; boundary=pelmoUpload"}},
      "--pelmoUpload\r\nContent-Disposition: form-data; name=\"torrent_file\"; "
      "filename=\"t.torrent\"\r\nContent-Type: application/x-bittorrent\r\n\r\n" +
          std::string(t.bytes.begin(), t.bytes.end()) + "\r\n--pelmoUpload--\r\n");
}
