#include "tests/support/local_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace {

// Loops over partial receives and returns false if the peer ends or an error occurs before size
// bytes arrive.
bool read_exact(int fd, char* out, std::size_t size) {
  std::size_t at = 0;
  while (at < size) {
    const auto n = ::recv(fd, out + at, size - at, 0);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all(int fd, const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const auto n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// Base64 with '=' padding, used to build the expected Proxy-Authorization value. Each byte adds 8
// bits and every full 6 bits emit a character. For 2 bytes the loop emits 2 characters, the 4
// leftover bits become a third, and one '=' pads to 4.
std::string base64(const std::string& in) {
  static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned value = 0;
  int bits = -6;
  for (unsigned char c : in) {
    value = (value << 8) + c;
    bits += 8;
    while (bits >= 0) {
      out += table[(value >> bits) & 0x3f];
      bits -= 6;
    }
  }
  if (bits > -6) out += table[((value << 8) >> (bits + 8)) & 0x3f];
  while (out.size() % 4) out += '=';
  return out;
}

// The port of "host:port", "[v6]:port" or an absolute URL's authority.
int port_of(const std::string& authority, int fallback) {
  // A colon before the last ']' belongs to an IPv6 address, so "[::1]:8080" gives 8080 while
  // "[::1]" and "host" give fallback.
  const auto bracket = authority.rfind(']');
  const auto colon = authority.rfind(':');
  if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket))
    return fallback;
  return std::atoi(authority.c_str() + colon + 1);
}

}  // namespace

local_proxy::local_proxy(kind k, std::string username, std::string password)
    : m_kind(k), m_username(std::move(username)), m_password(std::move(password)) {
  m_listener = std::make_unique<loopback_listener>([this](int fd) { serve(fd); });
}

local_proxy::~local_proxy() { m_listener->stop(); }

std::vector<local_proxy::record> local_proxy::records() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_records;
}

void local_proxy::add(record r) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_records.push_back(std::move(r));
}

void local_proxy::serve(int fd) {
  if (m_kind == kind::http)
    serve_http(fd);
  else
    serve_socks5(fd);
}

// Only the port is used, so every upstream connection goes to 127.0.0.1. Returns -1 if socket() or
// connect() fails. A connected fd is tracked by the listener, and callers forget it before closing
// it.
int local_proxy::connect_upstream(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  m_listener->track(fd);
  return fd;
}

// Copies what either side sends to the other until both have ended, poll() fails or a write fails.
// The one-second poll time-out only repeats the loop.
void local_proxy::relay(int client, int upstream) {
  pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
  bool open[2] = {true, true};
  char buffer[16384];
  while (open[0] || open[1]) {
    if (::poll(fds, 2, 1000) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (!open[i] || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const auto n = ::recv(fds[i].fd, buffer, sizeof(buffer), 0);
      if (n <= 0) {
        // Pass the end on to the other side and stop reading this one.
        ::shutdown(fds[1 - i].fd, SHUT_WR);
        open[i] = false;
        // poll() ignores an entry with a negative fd.
        fds[i].fd = -1;
        continue;
      }
      if (!write_all(fds[1 - i].fd, std::string(buffer, static_cast<std::size_t>(n)))) return;
    }
  }
}

void local_proxy::serve_http(int fd) {
  std::string data;
  char buffer[4096];
  std::size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    const auto n = ::recv(fd, buffer, sizeof(buffer), 0);
    // A connection that ends before a full head arrives, or whose head passes 64 KiB, leaves no
    // record.
    if (n <= 0 || data.size() > 65536) return;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  record r;
  r.head = data.substr(0, head_end + 4);
  r.request = data.substr(0, data.find("\r\n"));
  const std::string expected =
      "Proxy-Authorization: Basic " + base64(m_username + ":" + m_password) + "\r\n";
  // Authorized when no user name is set, or when the head holds this exact line (case and spacing
  // included) with base64 of "user:password".
  r.authorized = m_username.empty() || r.head.find(expected) != std::string::npos;
  // The record is added before the check, so refused requests appear in records() too.
  add(r);
  if (!r.authorized) {
    write_all(fd, "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
    return;
  }

  const auto first = r.request.find(' ');
  const auto second = r.request.find(' ', first + 1);
  const std::string method = r.request.substr(0, first);
  const std::string target = r.request.substr(first + 1, second - first - 1);
  if (method == "CONNECT") {
    // A CONNECT target without a port uses 443.
    const int upstream = connect_upstream(port_of(target, 443));
    if (upstream < 0) {
      write_all(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    if (write_all(fd, "HTTP/1.1 200 Connection established\r\n\r\n")) relay(fd, upstream);
    m_listener->forget(upstream);
    ::close(upstream);
    return;
  }

  // "GET http://host:port/path HTTP/1.1": forward with the path alone.
  const auto authority_begin = target.find("://") + 3;
  const auto path_begin = target.find('/', authority_begin);
  const std::string authority = target.substr(authority_begin, path_begin - authority_begin);
  const std::string path = path_begin == std::string::npos ? "/" : target.substr(path_begin);
  const int upstream = connect_upstream(port_of(authority, 80));
  if (upstream < 0) {
    write_all(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  // The rest of the request line (" HTTP/1.1") and every byte already read after it follow the
  // path unchanged.
  std::string forwarded =
      method + " " + path + r.request.substr(second) + data.substr(r.request.size());
  const auto auth = forwarded.find("Proxy-Authorization:");
  // Removes only the first Proxy-Authorization line, including its "\r\n".
  if (auth != std::string::npos) forwarded.erase(auth, forwarded.find("\r\n", auth) + 2 - auth);
  if (write_all(upstream, forwarded)) relay(fd, upstream);
  m_listener->forget(upstream);
  ::close(upstream);
}

void local_proxy::serve_socks5(int fd) {
  char greeting[2];
  // The second greeting byte counts the method bytes that follow.
  if (!read_exact(fd, greeting, 2) || greeting[0] != 5) return;
  std::string methods(static_cast<unsigned char>(greeting[1]), '\0');
  if (!read_exact(fd, methods.data(), methods.size())) return;

  record r;
  const bool wants_password = !m_username.empty();
  // A client that does not offer this method is recorded as unauthorized.
  const char method = wants_password ? 2 : 0;
  if (methods.find(method) == std::string::npos) {
    add(r);
    write_all(fd, std::string("\x05\xff", 2));
    return;
  }
  write_all(fd, std::string{5, method});
  if (wants_password) {
    char version_and_length[2];
    // The sub-negotiation's version byte is not checked. The user name and the password each come
    // as a length byte followed by that many bytes.
    if (!read_exact(fd, version_and_length, 2)) return;
    std::string user(static_cast<unsigned char>(version_and_length[1]), '\0');
    char password_length;
    if (!read_exact(fd, user.data(), user.size()) || !read_exact(fd, &password_length, 1)) return;
    std::string password(static_cast<unsigned char>(password_length), '\0');
    if (!read_exact(fd, password.data(), password.size())) return;
    if (user != m_username || password != m_password) {
      add(r);
      write_all(fd, std::string("\x01\x01", 2));
      return;
    }
    write_all(fd, std::string("\x01\x00", 2));
  }
  r.authorized = true;

  char request[4];
  // A request that fails to parse from here on leaves no record. The fourth byte selects how the
  // address is read: 1 for four bytes, 3 for a length-prefixed name, 4 for sixteen bytes.
  if (!read_exact(fd, request, 4) || request[0] != 5 || request[1] != 1) return;
  std::string host;
  if (request[3] == 1) {
    unsigned char a[4];
    if (!read_exact(fd, reinterpret_cast<char*>(a), 4)) return;
    host = std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
           std::to_string(a[3]);
  } else if (request[3] == 3) {
    char length;
    if (!read_exact(fd, &length, 1)) return;
    host.assign(static_cast<unsigned char>(length), '\0');
    if (!read_exact(fd, host.data(), host.size())) return;
  } else if (request[3] == 4) {
    unsigned char a[16];
    char text[INET6_ADDRSTRLEN];
    if (!read_exact(fd, reinterpret_cast<char*>(a), 16)) return;
    host = ::inet_ntop(AF_INET6, a, text, sizeof(text));
  } else {
    return;
  }
  unsigned char port_bytes[2];
  if (!read_exact(fd, reinterpret_cast<char*>(port_bytes), 2)) return;
  // Big-endian port: bytes 0x1f 0x90 give 8080.
  const int port = port_bytes[0] << 8 | port_bytes[1];
  // The request is recorded before the upstream connect, so a failed connect still appears.
  r.request = "CONNECT " + host + ":" + std::to_string(port);
  add(r);

  const int upstream = connect_upstream(port);
  if (upstream < 0) {
    // This reply differs from the success reply below only in its second byte.
    write_all(fd, std::string("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    return;
  }
  if (write_all(fd, std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10)))
    relay(fd, upstream);
  m_listener->forget(upstream);
  ::close(upstream);
}
