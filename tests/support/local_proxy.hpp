#pragma once
// A forward proxy on 127.0.0.1:0 for tests of outgoing requests: HTTP (absolute
// URLs are forwarded, CONNECT opens a tunnel) or SOCKS5 (CONNECT by address or
// name). Whatever host a request names, the proxy connects to 127.0.0.1 at the
// port asked for, so nothing leaves the machine. With a user name it demands
// credentials (Basic "Proxy-Authorization", or SOCKS5 user name and password)
// and refuses others. Runs its own threads; the accessors may be called from any
// thread; destruction stops and joins everything.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/loopback_listener.hpp"

class local_proxy {
 public:
  enum class kind { http, socks5 };

  struct record {
    // HTTP: the request line as received ("CONNECT h:1 HTTP/1.1", "GET http://h:1/ HTTP/1.1").
    // SOCKS5: "CONNECT h:1" with the name or address as the client sent it.
    std::string request;
    std::string head;  // HTTP: the whole head as received
    bool authorized = false;
  };

  explicit local_proxy(kind k, std::string username = {}, std::string password = {});
  ~local_proxy();

  int port() const { return m_listener->port(); }
  // Each request is recorded before the proxy answers it.
  std::vector<record> records() const;

 private:
  void serve(int fd);
  void serve_http(int fd);
  void serve_socks5(int fd);
  // Connects to 127.0.0.1:port; -1 on failure. The socket is tracked by the listener.
  int connect_upstream(int port);
  void relay(int client, int upstream);
  void add(record r);

  kind m_kind;
  std::string m_username;
  std::string m_password;
  mutable std::mutex m_mutex;
  std::vector<record> m_records;
  std::unique_ptr<loopback_listener> m_listener;
};
