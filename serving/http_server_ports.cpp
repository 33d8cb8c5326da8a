/*
 * Checks whether the server's ports can be listened on again, and waits until they can.
 * ports_held_only_closed asks the wait's hold function about each port. can_bind_listener tries a
 * throwaway bind. wait_until_bindable alternates both checks, pausing for the interval each round,
 * until the limit passes or given_up says to stop. In each round the table is read before the bind
 * is tried.
 */
#include "serving/http_server_ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <thread>

namespace pelmo::serving {

std::vector<int> ports_held_only_closed(const std::vector<int>& ports,
                                        const closed_port_wait& wait) {
  std::vector<int> held;
  for (int port : ports) {
    switch (wait.hold(port)) {
      case pelmo::session::tcp_port_hold::live:
        // A single live holder makes the whole set not worth waiting for. The ports gathered so
        // far are dropped, so the caller sees an empty list, the same answer as when nothing holds
        // any port.
        return {};
      case pelmo::session::tcp_port_hold::time_wait_only:
        held.push_back(port);
        break;
      case pelmo::session::tcp_port_hold::none:
        break;
    }
  }
  return held;
}

bool can_bind_listener(const std::string& address, int port) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<std::uint16_t>(port));
  // Not an address the server could listen on either: its own start says so.
  if (inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1) return true;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // With SO_REUSEADDR set, the trial bind uses the same option as the listeners, so its result
  // stands in for theirs.
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
  ::close(fd);  // bound only, never connected: leaves nothing behind
  return bound;
}

bool wait_until_bindable(const std::string& address, const std::vector<int>& ports,
                         const closed_port_wait& wait) {
  const auto deadline = wait.now() + wait.limit;
  const auto given_up = [&] { return wait.given_up && wait.given_up(); };
  for (;;) {
    const auto now = wait.now();
    if (now >= deadline || given_up()) return false;
    // The last pause is cut to what remains before the deadline, rounded up to a whole
    // millisecond. With a 65 s limit and a 250 ms interval that makes about 260 rounds, and the
    // final one may be shorter.
    const auto pause = std::min<std::chrono::milliseconds>(
        wait.interval, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    if (wait.sleep) {
      wait.sleep(pause);
    } else {
      std::this_thread::sleep_for(pause);
    }
    if (given_up()) return false;
    // The table first: a connection that ends between the two looks is bound over.
    const bool only_closed = !ports_held_only_closed(ports, wait).empty();
    if (std::all_of(ports.begin(), ports.end(),
                    [&](int port) { return can_bind_listener(address, port); }))
      return true;
    // A failed bind while no port is held only by TIME_WAIT means either a live holder or a holder
    // the table did not show; waiting would not free either, so the wait ends.
    if (!only_closed) return false;
  }
}

}  // namespace pelmo::serving
