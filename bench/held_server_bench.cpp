// Figures for the owner's requests while another account holds connections to
// the web server: the time from connect to the whole answer of one "ping", each
// on a fresh connection of this process's user, with N connections of another
// user open meanwhile (nobody, when run as root; else this same user, whose
// connections are the owner's and served as they come). Each of them sends what
// --send says and waits; whichever one the server ends is opened again at once.
// Prints them; it is not a test and CI does not run it.
//
//   held_server_bench [--holders N] [--pings K] [--send S]
// Defaults: the rows 0, 70, 300, 1000 and 2000 holders up to N = 2000; 20 pings
// a row (the median and the slowest are shown, a ping waits at most 120 s);
// S = 0: a byte ("G"); 1: a head, one byte every 2 s; 2: a whole head and a
// body, one byte every 2 s.
//
// The server runs as the program runs it (its worker count and the program's
// socket hook); the holders are this program again, run through setpriv.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <civetweb.h>

#include "bench/bench_options.hpp"
#include "host/web_session.hpp"
#include "serving/http_server.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct options {
  int holders = 2000;
  int pings = 20;
  int send = 0;
};

const char* const whole_head = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// What a holder sends at once, and then a byte at a time.
struct holder_script {
  std::string first;
  std::string trickle;
};

holder_script script_for(int send) {
  const std::string head = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  if (send == 1) return {"G", head.substr(1) + std::string(4096, 'x')};
  if (send == 2)
    return {"POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000000\r\n\r\nab",
            std::string(4096, 'x')};
  return {"G", ""};
}

int dial(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// The holders' process: keeps `count` connections, tells "held" on standard
// output once all are open, and ends when standard input does.
int hold(int port, int count, int send) {
  const holder_script script = script_for(send);
  auto open_one = [&] {
    const int fd = dial(port);
    if (fd >= 0) [[maybe_unused]]
      const ssize_t sent = ::send(fd, script.first.data(), script.first.size(), MSG_NOSIGNAL);
    return fd;
  };
  std::vector<pollfd> held;
  held.push_back({0, POLLIN, 0});
  for (int i = 0; i < count; ++i) held.push_back({open_one(), POLLIN, 0});
  if (::write(1, "held\n", 5) != 5) return 1;
  std::size_t trickled = 0;
  auto next_byte = clock_type::now() + std::chrono::seconds(2);
  for (;;) {
    const int wait = script.trickle.empty() ? -1 : 200;
    if (::poll(held.data(), held.size(), wait) < 0) return 1;
    if (held[0].revents != 0) return 0;
    for (std::size_t i = 1; i < held.size(); ++i) {
      if (held[i].revents == 0 && held[i].fd >= 0) continue;
      if (held[i].fd >= 0) ::close(held[i].fd);
      held[i].fd = open_one();
      held[i].revents = 0;
    }
    if (trickled < script.trickle.size() && clock_type::now() >= next_byte) {
      for (std::size_t i = 1; i < held.size(); ++i)
        [[maybe_unused]] const ssize_t sent =
            ::send(held[i].fd, &script.trickle[trickled], 1, MSG_NOSIGNAL);
      ++trickled;
      next_byte += std::chrono::seconds(2);
    }
  }
}

// Runs the holders; their standard input and output are `control`.
pid_t start_holders(int port, int count, int send, int control) {
  std::vector<std::string> args;
  if (::geteuid() == 0) args = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  for (const std::string& a : {std::string("/proc/self/exe"), std::string("--hold"),
                               std::to_string(port), std::to_string(count), std::to_string(send)})
    args.push_back(a);
  // Run through setpriv, /proc/self/exe would be setpriv itself.
  char self[4096] = {};
  if (::readlink("/proc/self/exe", self, sizeof self - 1) > 0)
    std::replace(args.begin(), args.end(), std::string("/proc/self/exe"), std::string(self));
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, control, 0);
  posix_spawn_file_actions_adddup2(&actions, control, 1);
  pid_t pid = -1;
  const int failed = ::posix_spawnp(&pid, argv.front(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return failed == 0 ? pid : -1;
}

// Seconds from connect to the end of the answer; negative when none came.
double ping(int port) {
  const auto start = clock_type::now();
  const int fd = dial(port);
  if (fd < 0) return -1;
  std::string answer;
  if (::send(fd, whole_head, std::strlen(whole_head), MSG_NOSIGNAL) > 0) {
    char buffer[1024];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 120000) > 0) {
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  if (answer.find("pong") == std::string::npos) return -1;
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

struct ping_handler : pelmo::serving::http_handler {
  bool handle_http(mg_connection* conn, const mg_request_info* request) override {
    if (std::strcmp(request->local_uri, "/upload") == 0) {
      char body[4096];
      while (pelmo::serving::read_request_body(conn, body, sizeof body) == sizeof body) {
      }
    }
    static const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\npong";
    mg_write(conn, answer, sizeof answer - 1);
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--hold") == 0)
    return hold(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  options o;
  const std::string usage =
      "usage: held_server_bench [--holders N] [--pings K] [--send S]\n"
      "Defaults: rows of 0, 70, 300, 1000 and 2000 holders up to N = 2000, 20 pings a row,\n"
      "S = 0 (a byte; 1: a head a byte every 2 s; 2: a whole head and a slow body).\n";
  const bench_parse parsed = parse_bench_options(
      argc, argv, usage,
      {{"--holders", &o.holders, 0}, {"--pings", &o.pings, 1}, {"--send", &o.send, 0}});
  if (parsed != bench_parse::run) return bench_parse_status(parsed);
  if (o.send > 2) {
    std::fprintf(stderr, "held_server_bench: --send is 0, 1 or 2\n%s", usage.c_str());
    return 2;
  }
  // Each holder is a descriptor of the server too.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }

  ping_handler handler;
  pelmo::serving::http_server server;
  server.add_handler(&handler);
  server.start(0, std::nullopt, pelmo::host::web_session::http_worker_threads);
  if (!server.is_running()) {
    std::fprintf(stderr, "held_server_bench: the server did not start\n");
    return 1;
  }
  const int port = server.ports().front();
  std::printf(
      "held_server_bench: the owner's ping (connect to answer) behind N connections of %s "
      "that each sent %s, %d pings a row\n",
      ::geteuid() == 0 ? "another user (nobody)" : "this same user",
      o.send == 0   ? "a byte"
      : o.send == 1 ? "a head a byte every 2 s"
                    : "a head and a slow body",
      o.pings);
  int status = 0;
  for (const int count : {0, 70, 300, 1000, 2000}) {
    if (count > o.holders) break;
    int control[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0) return 1;
    const pid_t holders = count > 0 ? start_holders(port, count, o.send, control[1]) : -1;
    ::close(control[1]);
    char line[8] = {};
    if (count > 0 && (holders < 0 || ::read(control[0], line, 5) != 5)) {
      std::fprintf(stderr, "held_server_bench: the holders did not start\n");
      status = 1;
    } else {
      std::vector<double> times;
      int failed = 0;
      for (int i = 0; i < o.pings; ++i) {
        const double t = ping(port);
        if (t < 0)
          ++failed;
        else
          times.push_back(t);
      }
      std::printf("  %4d holders: median %.1f ms, slowest %.1f ms, %d unanswered\n", count,
                  times.empty() ? 0.0 : median_of(times) * 1000,
                  times.empty() ? 0.0 : *std::max_element(times.begin(), times.end()) * 1000,
                  failed);
      std::fflush(stdout);
    }
    ::close(control[0]);  // the holders end with their input
    if (holders > 0) ::waitpid(holders, nullptr, 0);
  }
  server.stop();
  return status;
}
