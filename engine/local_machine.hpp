#pragma once
// This machine as a URL or a peer address may name it: the addresses of its
// network interfaces, its own name and what that name resolves to, and the
// names the hosts file gives addresses (the resolver reads it first, so
// "runsc" beside "localhost" on a 127.0.0.1 line names this machine too).
//
// Free functions for any thread, but this_machine() asks the system's name
// resolution, which may reach a name server: never on the engine's network
// thread (callers keep the answer). machine_addresses() asks the kernel alone,
// and the network thread calls it.
#include <string>
#include <string_view>
#include <vector>

#include <libtorrent/address.hpp>

namespace pelmo::engine {

// An address of one of this machine's network interfaces.
struct interface_address {
  std::string device;  // "lo", "eth0"
  lt::address address;
};

// A name the hosts file gives an address, in lower case.
struct hosts_name {
  std::string name;
  lt::address address;
};

// What a URL's host may name on this machine.
struct local_machine {
  std::vector<interface_address> interfaces;
  std::string name;                         // this machine's name; empty when unknown
  std::vector<lt::address> name_addresses;  // what that name resolves to
  std::vector<hosts_name> hosts;            // the hosts file's names
};

// The addresses of this machine's interfaces; empty when they cannot be read.
// Asks the kernel only.
std::vector<interface_address> machine_addresses();

// This machine as it is now, with the names of the hosts file ("/etc/hosts").
local_machine this_machine();

// The names of a hosts file's text: each line an address and its names, "#"
// starting a comment; lines whose address does not read are skipped.
std::vector<hosts_name> parse_hosts(std::string_view text);

// An IPv4 address mapped into IPv6 is the IPv4 address; any other as it is.
lt::address unmapped(const lt::address& a);

}  // namespace pelmo::engine
