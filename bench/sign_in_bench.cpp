// Figures for a web API request signed with a password: the server's CPU for one
// "ping" with basic credentials, against the same request without any, each on a
// fresh connection from another process of the same user (as the owner's scripts
// send them), with 0 and with N idle web connections held open meanwhile (each an
// open descriptor of the server). Prints them; it is not a test and CI does not
// run it.
//
//   sign_in_bench [--requests R] [--idle N] [--rounds K]
// Defaults: 400 requests of each kind a round, 50 idle connections, 5 rounds
// (the medians are shown).
//
// The client is a child forked before any thread exists; the parent runs the host
// and measures its own CPU only. Everything lives in one folder under the system
// temp folder, removed at the end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_options.hpp"
#include "bench/bench_process.hpp"
#include "host/web_session.hpp"
#include "serving/auth.hpp"
#include "serving/http_server.hpp"
#include "session/data_paths.hpp"
#include "session/web_text.hpp"
#include "tests/support/host_parts.hpp"
#include "tests/support/idle_platform.hpp"

namespace fs = std::filesystem;

namespace {

// The hosts here run with no desktop.
loopback::idle_platform no_desktop;

struct options {
  int requests = 400;
  int idle = 50;
  int rounds = 5;
};

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// One request on a fresh connection, read to its end; true on a 200 answer.
bool one_request(int port, const std::string& request) {
  const int fd = connect_to(port);
  if (fd < 0) return false;
  bool ok = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size());
  std::string answer;
  char buffer[4096];
  for (ssize_t got; ok && (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
    answer.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  return ok && answer.rfind("HTTP/1.1 200", 0) == 0;
}

// The child: reads commands from `control`, one a line, and answers each with a
// line once done. "idle <port> <n>" opens n connections and keeps them (earlier
// ones closed first); "run <port> <n> <request...>" sends n requests one after
// another and answers how many failed; "quit" ends it.
int client_main(int control) {
  std::vector<int> idle;
  std::string pending;
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(control, buffer, sizeof buffer);
    if (got <= 0) return 0;
    pending.append(buffer, static_cast<std::size_t>(got));
    std::size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      std::string reply = "ok\n";
      if (line.rfind("idle ", 0) == 0) {
        for (const int fd : idle) ::close(fd);
        idle.clear();
        int port = 0;
        int n = 0;
        std::sscanf(line.c_str(), "idle %d %d", &port, &n);
        for (int i = 0; i < n; ++i) idle.push_back(connect_to(port));
      } else if (line.rfind("run ", 0) == 0) {
        int port = 0;
        int n = 0;
        int used = 0;
        std::sscanf(line.c_str(), "run %d %d %n", &port, &n, &used);
        std::string request = line.substr(static_cast<std::size_t>(used));
        // Sent escaped as one line.
        for (std::size_t at; (at = request.find("\\r\\n")) != std::string::npos;)
          request.replace(at, 4, "\r\n");
        int failed = 0;
        for (int i = 0; i < n; ++i) failed += one_request(port, request) ? 0 : 1;
        reply = std::to_string(failed) + "\n";
      } else if (line == "quit") {
        return 0;
      }
      if (::write(control, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size()))
        return 1;
    }
  }
}

class client {
 public:
  explicit client(int control) : m_control(control) {}
  std::string ask(const std::string& command) {
    const std::string line = command + "\n";
    if (::write(m_control, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      throw std::runtime_error("the client is gone");
    std::string reply;
    char c = 0;
    while (::read(m_control, &c, 1) == 1 && c != '\n') reply += c;
    return reply;
  }

 private:
  int m_control;
};

}  // namespace

int main(int argc, char** argv) {
  options o;
  const std::string usage =
      "usage: sign_in_bench [--requests R] [--idle N] [--rounds K]\n"
      "Defaults: 400 requests of each kind a round, 50 idle connections, 5 rounds.\n";
  const bench_parse parsed = parse_bench_options(
      argc, argv, usage,
      {{"--requests", &o.requests, 1}, {"--idle", &o.idle, 0}, {"--rounds", &o.rounds, 1}});
  if (parsed != bench_parse::run) return bench_parse_status(parsed);

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 1;
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::close(pair[0]);
    ::_exit(client_main(pair[1]));
  }
  ::close(pair[1]);
  client c(pair[0]);

  const fs::path root = fs::temp_directory_path() / ("sign_in_bench-" + std::to_string(::getpid()));
  int status = 0;
  try {
    fs::create_directories(root);
    ::setenv("APPDATA", root.c_str(), 1);
    if (!pelmo::session::prepare_app_data_dir()) throw std::runtime_error("no data folder");
    auto host = std::make_unique<pelmo::host::web_session>((root / "downloads").string(),
                                                           &no_desktop, nullptr, 4);
    host->set_http_base_port(0);
    if (!host->start_with_pump_thread()) throw std::runtime_error("the host did not start");
    pelmo::host::parts(*host).users().set_user("bench", "pw", 0);
    const int port = pelmo::host::parts(*host).server().ports().front();
    const std::string head = "GET /gui/?action=ping HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\n";
    const std::string unsigned_request = head + "Connection: close\\r\\n\\r\\n";
    const std::string signed_request = head + "Authorization: Basic " +
                                       pelmo::session::base64_encode("bench:pw") +
                                       "\\r\\nConnection: close\\r\\n\\r\\n";
    const auto cpu_us = [&](const std::string& request) {
      const double before = process_cpu_seconds();
      const std::string failed =
          c.ask("run " + std::to_string(port) + " " + std::to_string(o.requests) + " " + request);
      if (failed != "0") throw std::runtime_error(failed + " requests failed");
      return (process_cpu_seconds() - before) * 1e6 / o.requests;
    };
    std::printf(
        "sign_in_bench: the server's CPU a \"ping\" request, each on a fresh connection "
        "from another process, median of %d rounds of %d\n",
        o.rounds, o.requests);
    for (const int idle : {0, o.idle}) {
      c.ask("idle " + std::to_string(port) + " " + std::to_string(idle));
      std::vector<double> plain;
      std::vector<double> with_password;
      for (int round = 0; round < o.rounds; ++round) {
        plain.push_back(cpu_us(unsigned_request));
        with_password.push_back(cpu_us(signed_request));
      }
      const double p = median(plain);
      const double s = median(with_password);
      std::printf(
          "  %3d idle web connections held: %.1f us unsigned, %.1f us signed with a "
          "password (%.1f us above; target: under 50 us)\n",
          idle, p, s, s - p);
      std::fflush(stdout);
    }
    c.ask("idle " + std::to_string(port) + " 0");
    host->shutdown();
    host.reset();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sign_in_bench: %s\n", e.what());
    status = 1;
  }
  c.ask("quit");
  ::close(pair[0]);
  ::waitpid(child, nullptr, 0);
  std::error_code ec;
  fs::remove_all(root, ec);
  return status;
}
