#pragma once
// The socket under a web server connection, for the two things the server's
// interface does not offer: noticing that the client went away while a request
// waits for data, and shutting a connection down from another thread so that a
// write blocked on it returns at once.
//
// The socket is found once per request by its addresses, among those the
// program's socket hook noted as it accepted them (session/socket_owner): a
// program without the hook finds none. It stays valid while
// the request's worker holds the connection (the server closes it only after the
// handler returns). The functions touch nothing but their arguments.
#include <chrono>
#include <cstdint>
#include <optional>

struct mg_connection;

namespace pelmo::serving {

// The socket of the connection's request, or -1 when it cannot be found or two
// sockets of ours match its addresses (the request does not tell our address).
int connection_socket(const mg_connection* conn);

// True when the peer closed or reset the connection. Never blocks.
bool peer_gone(int socket);

// The bytes of the connection's data that the peer has taken so far (its TCP
// acknowledged them, having room in its receive buffer): while the server's writes
// wait, a count that grows says the client reads again. None when the socket does
// not tell (not TCP, or unknown). Never blocks.
std::optional<std::uint64_t> bytes_taken(int socket);

// How long ago the kernel last sent the peer data: while the server's writes wait
// with bytes queued, when the peer last made room for them, by the kernel's clock
// (a look that comes late on a busy machine finds the same moment). None when the
// socket does not tell. Never blocks.
std::optional<std::chrono::milliseconds> since_data_sent(int socket);

// Shuts both directions down without closing the descriptor (the server still
// owns it); blocked reads and writes on it return at once.
void shut_down_socket(int socket);

}  // namespace pelmo::serving
