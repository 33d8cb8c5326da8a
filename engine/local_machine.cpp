/*
 * Gathers the addresses and names that refer to this machine: interface addresses from getifaddrs,
 * names from the hosts file, and the host name with what getaddrinfo resolves it to. Each socket
 * address is copied into a sockaddr_storage, turned into text by the session's socket-address
 * reader, parsed back as an lt::address and then unmapped. Because of that last step, an
 * IPv4-mapped IPv6 address compares equal to its plain IPv4 form. this_machine combines all three
 * sources, while machine_addresses reads only the kernel's list.
 */
#include "engine/local_machine.hpp"

#include <ifaddrs.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include <libtorrent/error_code.hpp>

#include "session/socket_address.hpp"

namespace pelmo::engine {

namespace {

// The address of a socket address, as the one reading of socket addresses gives it.
std::optional<lt::address> address_of(const sockaddr* a, std::size_t size) {
  sockaddr_storage stored{};
  // The copy is capped at the storage's size, so a longer length cannot overrun it; any bytes left
  // over stay zero.
  std::memcpy(&stored, a, std::min(size, sizeof stored));
  lt::error_code ec;
  const lt::address out = lt::make_address(session::socket_address_text(stored), ec);
  if (ec) return std::nullopt;
  return unmapped(out);
}

std::size_t family_size(int family) {
  // Any family other than AF_INET gets the IPv6 size; the only caller passes AF_INET or AF_INET6.
  return family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

}  // namespace

lt::address unmapped(const lt::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  return a;
}

std::vector<interface_address> machine_addresses() {
  std::vector<interface_address> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    const int family = i->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    const std::optional<lt::address> a = address_of(i->ifa_addr, family_size(family));
    if (a) out.push_back({i->ifa_name ? i->ifa_name : "", *a});
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<hosts_name> parse_hosts(std::string_view text) {
  std::vector<hosts_name> out;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string address_text;
    if (!(words >> address_text)) continue;
    lt::error_code ec;
    const lt::address address = lt::make_address(address_text, ec);
    if (ec) continue;
    for (std::string name; words >> name;) {
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out.push_back({name, unmapped(address)});
    }
  }
  return out;
}

local_machine this_machine() {
  local_machine out;
  out.interfaces = machine_addresses();
  std::ifstream hosts("/etc/hosts");
  if (hosts) {
    std::ostringstream text;
    text << hosts.rdbuf();
    out.hosts = parse_hosts(text.str());
  }
  char name[256] = {};
  // Passing one byte less than the buffer keeps its last byte zero, so a truncated name stays
  // terminated.
  if (::gethostname(name, sizeof name - 1) != 0) return out;
  out.name = name;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // If resolution fails, the name is kept but name_addresses stays empty.
  if (::getaddrinfo(name, nullptr, &hints, &found) != 0) return out;
  for (const addrinfo* i = found; i != nullptr; i = i->ai_next) {
    if (i->ai_family != AF_INET && i->ai_family != AF_INET6) continue;
    const std::optional<lt::address> a = address_of(i->ai_addr, i->ai_addrlen);
    if (a) out.name_addresses.push_back(*a);
  }
  ::freeaddrinfo(found);
  return out;
}

}  // namespace pelmo::engine
