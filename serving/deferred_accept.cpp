#include "serving/deferred_accept.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace pelmo::serving {

namespace {

// The IPv4 port `fd` listens on at `address`; -1 for any other descriptor.
int listening_port(int fd, const in_addr& address) {
  int listening = 0;
  socklen_t size = sizeof listening;
  if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0)
    return -1;
  sockaddr_in local{};
  socklen_t local_size = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
      local.sin_family != AF_INET || local.sin_addr.s_addr != address.s_addr)
    return -1;
  return ntohs(local.sin_port);
}

}  // namespace

std::vector<int> defer_accept(const std::string& address, const std::vector<int>& ports,
                              std::chrono::seconds hold) {
  std::vector<int> missing = ports;
  in_addr bound{};
  if (inet_pton(AF_INET, address.c_str(), &bound) != 1) return missing;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return missing;
  const int seconds = static_cast<int>(hold.count());
  while (const dirent* e = readdir(dir)) {
    if (missing.empty()) break;
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd == dirfd(dir)) continue;
    // Only sockets are asked more; a descriptor another thread closes meanwhile
    // answers no socket call.
    char target[32] = {};
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    if (readlink(link.c_str(), target, sizeof target - 1) <= 0 ||
        std::strncmp(target, "socket:", 7) != 0)
      continue;
    const auto it =
        std::find(missing.begin(), missing.end(), listening_port(static_cast<int>(fd), bound));
    if (it == missing.end()) continue;
    if (setsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds) ==
        0)
      missing.erase(it);
  }
  closedir(dir);
  return missing;
}

}  // namespace pelmo::serving
