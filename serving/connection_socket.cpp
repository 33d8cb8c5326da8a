#include "serving/connection_socket.hpp"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

#include <civetweb.h>

#include "session/socket_address.hpp"
#include "session/socket_owner.hpp"

namespace pelmo::serving {

int connection_socket(const mg_connection* conn) {
  const mg_request_info* request = conn != nullptr ? mg_get_request_info(conn) : nullptr;
  if (request == nullptr) return -1;
  // Among the sockets the program noted as it accepted them, by their ports; the
  // descriptor may hold another socket since, so its addresses are checked. Two
  // that match (one client port to two addresses of ours) cannot be told apart.
  int found = -1;
  for (int fd = session::own_accepted_socket(-1, request->server_port, request->remote_port);
       fd >= 0; fd = session::own_accepted_socket(fd, request->server_port, request->remote_port)) {
    sockaddr_storage local{}, peer{};
    socklen_t local_size = sizeof local, peer_size = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0)
      continue;
    if (session::socket_port(local) != request->server_port ||
        session::socket_port(peer) != request->remote_port)
      continue;
    std::string peer_text = session::socket_address_text(peer);
    // civetweb shows mapped IPv4 peers of a dual-stack socket without the prefix.
    if (peer_text.rfind("::ffff:", 0) == 0 && std::strchr(request->remote_addr, ':') == nullptr)
      peer_text.erase(0, 7);
    if (peer_text != request->remote_addr) continue;
    if (found >= 0) return -1;
    found = fd;
  }
  return found;
}

bool peer_gone(int socket) {
  if (socket < 0) return false;
  pollfd p{socket, POLLIN | POLLRDHUP, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
  if ((p.revents & POLLIN) == 0) return false;
  // Readable: the end of the stream reads as 0 bytes; anything else is data.
  char byte = 0;
  return recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

std::optional<std::uint64_t> bytes_taken(int socket) {
  if (socket < 0) return std::nullopt;
  tcp_info info{};
  socklen_t size = sizeof info;
  if (getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
  // Kernels older than the counter give a shorter record.
  if (size < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)
    return std::nullopt;
  return info.tcpi_bytes_acked;
}

std::optional<std::chrono::milliseconds> since_data_sent(int socket) {
  if (socket < 0) return std::nullopt;
  tcp_info info{};
  socklen_t size = sizeof info;
  if (getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
  if (size < offsetof(tcp_info, tcpi_last_data_sent) + sizeof info.tcpi_last_data_sent)
    return std::nullopt;
  return std::chrono::milliseconds(info.tcpi_last_data_sent);
}

void shut_down_socket(int socket) {
  if (socket >= 0) shutdown(socket, SHUT_RDWR);
}

}  // namespace pelmo::serving
