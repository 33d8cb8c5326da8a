#include "tests/support/aria2_seeder.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "tests/support/local_http_server.hpp"

// The process environment, passed unchanged to the spawned aria2c.
extern char** environ;

namespace {

// A port the kernel just handed out on 127.0.0.1; free only for the moment.
int fresh_port() {
  // CLOEXEC keeps the probe socket from leaking into the child if a spawn races with it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  // sin_port is still zero from the value-initialisation, so bind asks for any free port and
  // getsockname reads back which one was given.
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) == 0;
  // errno is saved before close can overwrite it.
  const int error = errno;
  ::close(fd);
  if (!bound) throw std::runtime_error(std::string("bind: ") + std::strerror(error));
  return ntohs(a.sin_port);
}

// A tracker answer naming 127.0.0.1:port as the only peer (compact form).
std::string announce_answer(int port) {
  std::string peer = {'\x7f',
                      '\0',
                      '\0',
                      '\x01',
                      static_cast<char>((port >> 8) & 0xff),
                      static_cast<char>(port & 0xff)};
  // A bencoded dictionary: a 60 s interval and a 6-byte peers string.
  return "d8:intervali60e5:peers6:" + peer + "e";
}

}  // namespace

aria2_seeder::aria2_seeder(const std::filesystem::path& torrent_file,
                           const std::filesystem::path& content, int rate, int peer_port,
                           const std::filesystem::path& log_folder)
    : m_log(log_folder / "aria2c.log") {
  const std::string answer = announce_answer(peer_port);
  // The tracker ignores the request and answers every announce with the same peer.
  m_tracker = std::make_unique<local_http_server>(
      [answer](const recorded_request&) { return scripted_answer::reply(200, answer); });
  // aria2c gives up when it cannot listen, and takes the first free port of a
  // range: a hundred ports from a fresh one leave it one whoever took the rest.
  const int first = std::min(fresh_port(), 65535 - 100);
  // The log folder must exist before aria2c opens its log file there.
  std::filesystem::create_directories(log_folder);
  // DHT, local discovery and peer exchange are off, so the tracker's peer is the only one aria2c
  // learns of. The content is hash-checked before seeding, and the upload rate is capped at
  // `rate`.
  const std::vector<std::string> argv = {
      "setpriv",
      "--pdeathsig",
      "KILL",
      "--",
      "aria2c",
      "--no-conf",
      "--enable-dht=false",
      "--enable-dht6=false",
      "--bt-enable-lpd=false",
      "--enable-peer-exchange=false",
      "--disable-ipv6=true",
      "--seed-ratio=0.0",
      "-V",
      "--bt-hash-check-seed=true",
      "--file-allocation=none",
      "--allow-overwrite=false",
      "--auto-save-interval=0",
      "--dir=" + content.string(),
      "--listen-port=" + std::to_string(first) + "-" + std::to_string(first + 100),
      "--bt-external-ip=127.0.0.1",
      "--bt-tracker=" + m_tracker->url("/announce"),
      "--max-upload-limit=" + std::to_string(rate),
      "--summary-interval=0",
      "--show-console-readout=false",
      "--console-log-level=error",
      "--log=" + m_log.string(),
      "--log-level=info",
      torrent_file.string(),
  };
  std::vector<char*> args;
  // posix_spawnp takes a null-terminated char* array, and these pointers stay valid while argv
  // lives.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // "setpriv" is looked up on PATH, and it then runs aria2c.
  if (::posix_spawnp(&m_pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
    throw std::runtime_error("cannot start aria2c");
}

aria2_seeder::~aria2_seeder() {
  if (m_pid > 0) {
    ::kill(m_pid, SIGKILL);
    int status = 0;
    // waitpid is retried when a signal interrupts it, so the killed child is reaped.
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

// SIGSTOP freezes aria2c without closing its connections, and SIGCONT in resume lets it carry on.
void aria2_seeder::pause() { ::kill(m_pid, SIGSTOP); }

void aria2_seeder::resume() { ::kill(m_pid, SIGCONT); }

std::size_t aria2_seeder::announces() const { return m_tracker->request_count(); }

std::string aria2_seeder::log_tail() const {
  std::ifstream in(m_log);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Keeps only the last 4000 characters, enough for a failure message.
  return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
}
