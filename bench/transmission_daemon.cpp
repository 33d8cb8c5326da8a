/*
 * Runs transmission-daemon as a child process on loopback and drives it through its JSON RPC over
 * HTTP. The constructor picks free loopback ports, writes settings.json into the configuration
 * folder, forks and execs the daemon with its output in daemon.log, then polls the RPC until a 409
 * answer supplies the session id that rpc attaches to every later request. add and torrent_count
 * wrap rpc, turning exceptions and non-200 answers into false or -1. stop sends SIGTERM, waits up
 * to 10 s, then kills and reaps; it clears m_pid, so later calls, the destructor's included,
 * return -1 without signalling.
 */
#include "bench/transmission_daemon.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/http_client.hpp"
#include "tests/support/test_base64.hpp"

namespace {

// A loopback port free now (the daemon binds it right after).
int free_loopback_port() {
  // Binding port 0 lets the kernel pick a port, read back with getsockname; the socket is then
  // closed, so the port is free, not reserved, when the daemon binds it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // Short-circuits: a failed socket skips bind, and a failed bind skips getsockname.
  const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
  if (fd >= 0) ::close(fd);
  if (!bound) throw std::runtime_error("no free loopback port");
  return ntohs(address.sin_port);
}

const char* const rpc_target = "/transmission/rpc";

}  // namespace

// m_rpc_port is set in the initializer list, before the body writes it into settings.json.
transmission_daemon::transmission_daemon(const std::filesystem::path& folder)
    : m_folder(folder), m_rpc_port(free_loopback_port()) {
  std::filesystem::create_directories(folder);
  // Written into the settings only; nothing here connects to it.
  const int peer_port = free_loopback_port();
  std::ofstream(folder / "settings.json") << "{\n"
                                             "  \"rpc-enabled\": true,\n"
                                             "  \"rpc-bind-address\": \"127.0.0.1\",\n"
                                             "  \"rpc-port\": "
                                          << m_rpc_port
                                          << ",\n"
                                             "  \"rpc-authentication-required\": false,\n"
                                             "  \"rpc-whitelist-enabled\": true,\n"
                                             "  \"rpc-whitelist\": \"127.0.0.1\",\n"
                                             "  \"rpc-host-whitelist-enabled\": false,\n"
                                             "  \"bind-address-ipv4\": \"127.0.0.1\",\n"
                                             "  \"bind-address-ipv6\": \"::1\",\n"
                                             "  \"peer-port\": "
                                          << peer_port
                                          << ",\n"
                                             "  \"peer-port-random-on-start\": false,\n"
                                             "  \"port-forwarding-enabled\": false,\n"
                                             "  \"dht-enabled\": false,\n"
                                             "  \"lpd-enabled\": false,\n"
                                             "  \"pex-enabled\": false,\n"
                                             "  \"utp-enabled\": false,\n"
                                             "  \"blocklist-enabled\": false,\n"
                                             "  \"watch-dir-enabled\": false,\n"
                                             "  \"incomplete-dir-enabled\": false,\n"
                                             "  \"start-added-torrents\": true,\n"
                                             "  \"preallocation\": 0,\n"
                                             "  \"message-level\": 1,\n"
                                             "  \"download-dir\": \""
                                          << (folder / "downloads").string()
                                          << "\"\n"
                                             "}\n";
  // Built before fork, so the child only opens the log, duplicates descriptors and execs.
  const std::string config = folder.string();
  const std::string log = (folder / "daemon.log").string();
  m_pid = ::fork();
  if (m_pid < 0) throw std::runtime_error("cannot start transmission-daemon");
  // Child side: exit status 127 means exec failed, e.g. no transmission-daemon on PATH, and
  // appears in the constructor's "ended at its start" message.
  if (m_pid == 0) {
    // Both stdout and stderr go to the log; if it cannot be opened the child keeps the parent's.
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    ::execlp("transmission-daemon", "transmission-daemon", "--foreground", "--config-dir",
             config.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The first answer is 409 with the session id every later request must carry.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (m_session_id.empty()) {
    int status = 0;
    // WNOHANG reaps a daemon that already exited; m_pid is cleared so stop has nothing left to
    // signal.
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_pid = -1;
      throw std::runtime_error("transmission-daemon ended at its start (status " +
                               std::to_string(status) + "); see " + log);
    }
    // Connection failures are swallowed: until the daemon listens, each attempt fails and the loop
    // retries every 20 ms.
    try {
      const http_response r =
          http_request(m_rpc_port, "POST", rpc_target, {}, R"({"method":"session-get"})");
      // A 409 lacking the header leaves the id empty, so the loop keeps polling.
      if (r.status == 409) m_session_id = r.header("X-Transmission-Session-Id").value_or("");
    } catch (const std::exception&) {
    }
    if (!m_session_id.empty()) break;
    // Stopped here because no destructor runs for an object whose constructor throws.
    if (std::chrono::steady_clock::now() >= deadline) {
      stop();
      throw std::runtime_error("transmission-daemon's RPC did not answer");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

transmission_daemon::~transmission_daemon() { stop(); }

// Sends the stored session id on every request with a 60 s timeout; exceptions from http_request
// reach the caller, and `status` is set only when an answer came.
std::string transmission_daemon::rpc(const std::string& body, int* status) const {
  const http_response r = http_request(
      m_rpc_port, "POST", rpc_target,
      {{"X-Transmission-Session-Id", m_session_id}, {"Content-Type", "application/json"}}, body,
      std::chrono::seconds(60));
  *status = r.status;
  return r.body;
}

bool transmission_daemon::add(const std::string& torrent,
                              const std::string& download_folder) const {
  int status = 0;
  try {
    // The JSON is built by concatenation, with the torrent's bytes base64-encoded into "metainfo".
    const std::string answer =
        rpc(R"({"method":"torrent-add","arguments":{"download-dir":")" + download_folder +
                R"(","metainfo":")" + base64(torrent) + R"("}})",
            &status);
    // An answer reporting success but without a "torrent-added" key still gives false.
    return status == 200 && answer.find(R"("result":"success")") != std::string::npos &&
           answer.find("torrent-added") != std::string::npos;
  } catch (const std::exception&) {
    return false;
  }
}

int transmission_daemon::torrent_count() const {
  int status = 0;
  std::string answer;
  try {
    answer = rpc(R"({"method":"torrent-get","arguments":{"fields":["id"]}})", &status);
  } catch (const std::exception&) {
    return -1;
  }
  if (status != 200) return -1;
  int n = 0;
  // With only the "id" field requested, each torrent adds one quoted "id" key, so counting them
  // counts torrents; ++at resumes the search past each match.
  for (std::size_t at = 0; (at = answer.find("\"id\"", at)) != std::string::npos; ++at) ++n;
  return n;
}

int transmission_daemon::stop() {
  // Already stopped or reaped: nothing to signal.
  if (m_pid < 0) return -1;
  ::kill(m_pid, SIGTERM);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  pid_t done = 0;
  // Polls every 20 ms, since waitpid has no timeout of its own.
  while ((done = ::waitpid(m_pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Still running after 10 s: SIGKILL, then a blocking reap so no zombie remains.
  if (done == 0) {
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
    return -1;
  }
  m_pid = -1;
  return status;
}
