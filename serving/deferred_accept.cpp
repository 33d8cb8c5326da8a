/*
 * Scans this process's open descriptors under /proc/self/fd, keeps those that are sockets
 * listening on the given IPv4 address, and pairs them with the requested ports in order.
 * defer_accept() runs that scan once and sets the hold on each descriptor it found. Any port that
 * got no descriptor, or whose descriptor refused the option, comes back to the caller. The scan
 * stops early once every requested port has a descriptor.
 */
#include "serving/deferred_accept.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace pelmo::serving {

namespace {

// The IPv4 port `fd` listens on at `address`; -1 for any other descriptor.
int listening_port(int fd, const in_addr& address) {
  int listening = 0;
  socklen_t size = sizeof listening;
  // SO_ACCEPTCONN is nonzero only for a socket in the listening state, so connected sockets and
  // any non-socket descriptor give -1 here.
  if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0)
    return -1;
  sockaddr_in local{};
  socklen_t local_size = sizeof local;
  // The match is exact: a socket bound to the wildcard address does not match a specific address
  // such as 127.0.0.1.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
      local.sin_family != AF_INET || local.sin_addr.s_addr != address.s_addr)
    return -1;
  return ntohs(local.sin_port);
}

}  // namespace

std::vector<int> listening_descriptors(const std::string& address, const std::vector<int>& ports) {
  std::vector<int> found(ports.size(), -1);
  in_addr bound{};
  // An address that does not parse as dotted IPv4 leaves every entry at -1.
  if (inet_pton(AF_INET, address.c_str(), &bound) != 1) return found;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return found;
  std::size_t left = ports.size();
  while (const dirent* e = readdir(dir)) {
    if (left == 0) break;
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    // Skips "." and "..", which strtol cannot read as a whole number, and the descriptor opendir
    // itself holds.
    if (end == e->d_name || *end != '\0' || fd == dirfd(dir)) continue;
    // Only sockets are asked more; a descriptor another thread closes meanwhile
    // answers no socket call.
    char target[32] = {};
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    // readlink writes no terminating NUL; the zeroed buffer and size minus one keep the target
    // terminated.
    if (readlink(link.c_str(), target, sizeof target - 1) <= 0 ||
        std::strncmp(target, "socket:", 7) != 0)
      continue;
    const int port = listening_port(static_cast<int>(fd), bound);
    for (std::size_t i = 0; i < ports.size(); ++i) {
      // Each descriptor fills at most one entry, so a port listed twice needs two listening
      // sockets to fill both.
      if (ports[i] != port || found[i] != -1) continue;
      found[i] = static_cast<int>(fd);
      --left;
      break;
    }
  }
  closedir(dir);
  return found;
}

std::vector<int> defer_accept(const std::string& address, const std::vector<int>& ports,
                              std::chrono::seconds hold) {
  const std::vector<int> found = listening_descriptors(address, ports);
  // The hold is truncated to an int of whole seconds, the type setsockopt is given here.
  const int seconds = static_cast<int>(hold.count());
  std::vector<int> missing;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (found[i] < 0 ||
        setsockopt(found[i], IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds) != 0)
      missing.push_back(ports[i]);
  }
  return missing;
}

}  // namespace pelmo::serving
