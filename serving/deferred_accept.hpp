#pragma once
// Keeps a new connection to the web server's ports in the kernel until its first
// bytes come (TCP_DEFER_ACCEPT on the listening sockets). civetweb hands every
// connection it accepts to one of its fixed pool of workers, which then waits for
// the request head; so without this any local process could hold every worker
// with connections that send nothing, and everyone else would wait behind them.
// Held this way such a connection costs no worker until it sends, closes, or the
// hold passes; the kernel holds at most the listen backlog of them per port (then
// new ones are accepted at once, as without the option).
//
// The listening sockets are civetweb's: they are found among this process's
// descriptors by their bound address. Free functions on the caller's thread.
#include <chrono>
#include <string>
#include <vector>

namespace pelmo::serving {

// This process's descriptors of the sockets listening on the IPv4 `address` at
// each of `ports`, in their order; -1 where none is found.
std::vector<int> listening_descriptors(const std::string& address, const std::vector<int>& ports);

// Sets the hold on the listening sockets bound to the IPv4 `address` on each of
// `ports`. The ports whose listening socket was not found or refused the option.
std::vector<int> defer_accept(const std::string& address, const std::vector<int>& ports,
                              std::chrono::seconds hold);

}  // namespace pelmo::serving
