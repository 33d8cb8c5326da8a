#pragma once
// The web server's wait for its own ports while only closed connections hold
// them. A connection that closed first stays in TIME_WAIT on its local port for a
// minute; when it came from another program's outgoing connection (the kernel
// hands out ephemeral ports from 32768 up), no socket option of ours binds over
// it. Moving the ports instead would break the browser's address and every
// bookmark, so the server waits for such a port to come free.
//
// Free functions on the caller's thread; `wait_until_bindable` blocks it at most
// the wait's limit, and less once its owner gives the wait up.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "session/clock.hpp"
#include "session/tcp_table.hpp"

namespace pelmo::serving {

// How long and how often to look again; the table and the clock are seams.
struct closed_port_wait {
  // Linux keeps a connection in TIME_WAIT for 60 s; a little more for its timer.
  std::chrono::milliseconds limit = std::chrono::seconds(65);
  std::chrono::milliseconds interval = std::chrono::milliseconds(250);
  // What holds a local port (the kernel's socket tables).
  std::function<pelmo::session::tcp_port_hold(int port)> hold =
      &pelmo::session::local_tcp_port_hold;
  pelmo::session::steady_clock_fn now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::milliseconds)> sleep;  // none: the thread sleeps
  // Asked before and after each pause: true ends the wait (the program is
  // stopping). None: the wait is never given up.
  std::function<bool()> given_up;
};

// The ports of `ports` that only connections in TIME_WAIT hold; empty when a live
// socket holds any of them, as waiting would not free that one.
std::vector<int> ports_held_only_closed(const std::vector<int>& ports,
                                        const closed_port_wait& wait);

// Whether a listener with SO_REUSEADDR, as the server's are, could bind `port` on
// the IPv4 `address` just now.
bool can_bind_listener(const std::string& address, int port);

// Looks again every interval until every one of `ports` can be bound on `address`
// (true); false once the limit passed, once a live socket holds one of them, or
// once the wait was given up.
bool wait_until_bindable(const std::string& address, const std::vector<int>& ports,
                         const closed_port_wait& wait);

}  // namespace pelmo::serving
