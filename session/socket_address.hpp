#pragma once
// The one reading of a socket address: its port and its text as the socket
// calls give them, and whether an address is one of this machine's loopback
// addresses.
//
// Any thread. socket_port() is also safe in a signal handler and between fork
// and exec: it reads its argument and nothing else.
#include <sys/socket.h>

#include <string>
#include <string_view>

namespace pelmo::session {

// The port of an IPv4 or IPv6 socket address; 0 for any other family.
int socket_port(const sockaddr_storage& address);

// The address of an IPv4 or IPv6 socket address as text ("127.0.0.1", "::1",
// "::ffff:127.0.0.1"); empty for any other family.
std::string socket_address_text(const sockaddr_storage& address);

// Whether `address` (IPv4 text, IPv6 text without brackets) is a loopback
// address: 127.0.0.0/8, ::1, or 127.0.0.0/8 mapped into IPv6. Anything else,
// a name included, is not.
bool is_loopback_address(std::string_view address);
// As above; a null `address` is none.
bool is_loopback_address(const char* address);

}  // namespace pelmo::session
