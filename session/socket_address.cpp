/*
 * Reads a socket address's port and address text according to its family, and tells loopback
 * addresses by parsing text with inet_pton.
 */
#include "session/socket_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace pelmo::session {

int socket_port(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return 0;
}

std::string socket_address_text(const sockaddr_storage& address) {
  // The buffer starts zeroed, so an unknown family or a failed inet_ntop yields an empty string.
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text,
                sizeof text);
  else if (address.ss_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text,
                sizeof text);
  return text;
}

bool is_loopback_address(std::string_view address) {
  // Copied because a string_view need not be NUL-terminated, while inet_pton reads a C string.
  const std::string text(address);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // In ::ffff:a.b.c.d the IPv4 address fills bytes 12 to 15, so byte 12 holds its first octet.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

bool is_loopback_address(const char* address) {
  return address != nullptr && is_loopback_address(std::string_view(address));
}

}  // namespace pelmo::session
