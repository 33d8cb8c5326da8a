#pragma once
// Ports on 127.0.0.1 in the states the web server's start must handle: held by a
// listener, free, or held only by a closed connection in TIME_WAIT. The test's
// thread only.
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

namespace loopback {

sockaddr_in loopback_address(int port);
// The socket address of an IPv4 or IPv6 address text and a port, and its size.
sockaddr_storage socket_address_of(const std::string& address, int port, socklen_t& size);

// Holds a TCP port on 127.0.0.1 with a listening socket (SO_REUSEADDR, as the
// server's own); port 0 takes an ephemeral one.
class port_holder {
 public:
  explicit port_holder(int port);
  ~port_holder();
  port_holder(const port_holder&) = delete;
  port_holder& operator=(const port_holder&) = delete;

  bool held() const { return m_fd >= 0; }
  int port() const { return m_port; }
  int fd() const { return m_fd; }

 private:
  int m_fd = -1;
  int m_port = 0;
};

// A base port p such that p .. p+count-1 could all be bound just now. Taken below
// the kernel's ephemeral ports, which the servers and connections of tests running
// beside this one take at any moment; 0 when none was found.
int find_free_run(int count);
// As find_free_run, and no socket holds any of them at all, not even in TIME_WAIT.
int find_unheld_run(int count);

// Whether /proc/net/tcp lists a socket in TIME_WAIT on local port `port`.
bool time_wait_on(int port);
// Leaves a connection in TIME_WAIT on 127.0.0.1:`port`, as a server of ours
// leaves one it closed first: its listener had SO_REUSEADDR, as ours have.
// Fails the test when it cannot.
void leave_time_wait(int port);
// Leaves a connection in TIME_WAIT on 127.0.0.1:`port` as another program's
// outgoing connection does: its client socket, without SO_REUSEADDR, closes first.
// No listener of anyone binds that port for the next minute. Fails the test when
// it cannot.
void leave_client_time_wait(int port);

}  // namespace loopback
