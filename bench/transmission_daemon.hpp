#pragma once
// Another client's daemon (Transmission's transmission-daemon, from PATH) as a
// yardstick for one add: started in the foreground on a configuration folder of its
// own, its RPC and its peer port on 127.0.0.1 only, no DHT, local discovery, peer
// exchange, uTP, port mapping or block list, so nothing leaves the machine. Adds go
// to its RPC ("torrent-add" with the torrent's bytes in base64), one request on a
// fresh connection each, with the same client as the host's adds. Main thread only;
// the destructor ends the daemon (SIGTERM, then SIGKILL after 10 s) and reaps it.
#include <sys/types.h>
#include <filesystem>
#include <string>

class transmission_daemon {
 public:
  // Starts it with `folder` as its configuration folder (made if missing) and
  // waits until its RPC answers; throws std::runtime_error when it cannot be
  // started or does not answer within 30 s. Its output goes to "daemon.log" there.
  explicit transmission_daemon(const std::filesystem::path& folder);
  ~transmission_daemon();
  transmission_daemon(const transmission_daemon&) = delete;
  transmission_daemon& operator=(const transmission_daemon&) = delete;

  // Adds a torrent (its bencoded bytes), started, into `download_folder`; false when
  // the daemon refused it or did not answer.
  bool add(const std::string& torrent, const std::string& download_folder) const;
  // The torrents it holds, as its RPC lists them; -1 when it did not answer.
  int torrent_count() const;
  // Ends it (SIGTERM) and reaps it: its exit status as waitpid gives it, or -1 when
  // it had to be killed.
  int stop();

 private:
  std::string rpc(const std::string& body, int* status) const;

  std::filesystem::path m_folder;
  int m_rpc_port = 0;
  std::string m_session_id;
  pid_t m_pid = -1;
};
