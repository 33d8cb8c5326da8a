#include "serving/request_peer.hpp"

#include <sys/socket.h>

#include <string>

#include <civetweb.h>

#include "serving/connection_socket.hpp"
#include "serving/http_server.hpp"
#include "session/socket_address.hpp"

namespace pelmo::serving {

namespace {

// Our end of the connection: the server's own address when it listens on one.
std::string listen_address(const mg_request_info* request) {
  const auto* server = static_cast<const http_server*>(request->user_data);
  if (server != nullptr && server->listen_address() != "0.0.0.0") return server->listen_address();
  return {};
}

// Else the connection's socket tells.
std::string socket_address(int fd) {
  sockaddr_storage local{};
  socklen_t size = sizeof local;
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) return {};
  return session::socket_address_text(local);
}

}  // namespace

session::socket_peer loopback_peer(const mg_connection* conn) {
  const mg_request_info* request = conn != nullptr ? mg_get_request_info(conn) : nullptr;
  if (request == nullptr) return {};
  const int socket = connection_socket(conn);
  // While the client has not closed its end, its socket lives as the gate was
  // told; once it has, the kernel tells whether it is gone.
  const auto* server = static_cast<const http_server*>(request->user_data);
  const std::optional<session::socket_peer> told =
      server != nullptr ? server->told_client_of(socket) : std::nullopt;
  if (told && !peer_gone(socket)) return session::client_peer(*told, request->remote_addr);
  // Listening on every address, the client may have come to any of ours: only
  // the connection's own socket tells which (a guess could name another client's).
  std::string local = listen_address(request);
  if (local.empty()) local = socket_address(socket);
  if (local.empty()) return {};
  // The client's socket: its own end is the request's remote end.
  return session::client_peer(session::tcp_socket_peer(request->remote_addr, request->remote_port,
                                                       local, request->server_port),
                              request->remote_addr);
}

std::optional<uid_t> loopback_peer_uid(const mg_connection* conn) {
  return session::live_owner(loopback_peer(conn));
}

}  // namespace pelmo::serving
