#include "session/socket_owner.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "session/socket_address.hpp"

namespace pelmo::session {

namespace {

// An address as the kernel's diagnostics carry it: four 32-bit words in network
// order, IPv4 in the first.
struct diag_address {
  int family = AF_UNSPEC;
  std::uint32_t words[4] = {};
};

diag_address parse_diag_address(const std::string& text, bool as_ipv6) {
  diag_address out;
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    if (!as_ipv6) {
      out.family = AF_INET;
      std::memcpy(out.words, &v4, 4);
      return out;
    }
    v6.s6_addr[10] = 0xFF;
    v6.s6_addr[11] = 0xFF;
    std::memcpy(&v6.s6_addr[12], &v4, 4);
  } else if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) {
    return out;
  }
  out.family = AF_INET6;
  std::memcpy(out.words, v6.s6_addr, 16);
  return out;
}

bool ipv6_text(const std::string& text) { return text.find(':') != std::string::npos; }

// A closed connection's remains (TIME_WAIT) and half-open requests carry uid 0
// whoever made them; a listener is nobody's client.
bool owned_state(int state) {
  return state != TCP_TIME_WAIT && state != TCP_LISTEN && state != TCP_CLOSE &&
         state != 12 /* TCP_NEW_SYN_RECV */;
}

// A netlink socket of the calling thread, kept for its next lookup: making one
// costs more system calls than the lookup itself.
class netlink_socket {
 public:
  netlink_socket() = default;
  ~netlink_socket() { reset(); }
  netlink_socket(const netlink_socket&) = delete;
  netlink_socket& operator=(const netlink_socket&) = delete;

  // The socket, made when there is none; -1 when it cannot be made.
  int fd() {
    if (m_fd >= 0) return m_fd;
    m_fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (m_fd < 0) return -1;
    // The kernel answers while it takes the request; the time-out only guards
    // against a kernel that does not.
    const timeval patience{1, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    return m_fd;
  }
  // After a failure: a late answer must not be taken for the next one's.
  void reset() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }
  std::uint32_t next_sequence() { return ++m_sequence; }

 private:
  int m_fd = -1;
  std::uint32_t m_sequence = 0;
};

tcp_socket_record ask_kernel(const diag_address& near, int port, const diag_address& far,
                             int far_port) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  thread_local netlink_socket nl;
  message.header.nlmsg_seq = nl.next_sequence();
  inet_diag_req_v2& r = message.request;
  r.sdiag_family = static_cast<std::uint8_t>(near.family);
  r.sdiag_protocol = IPPROTO_TCP;
  r.idiag_states = ~0u;
  r.id.idiag_sport = htons(static_cast<std::uint16_t>(port));
  r.id.idiag_dport = htons(static_cast<std::uint16_t>(far_port));
  std::memcpy(r.id.idiag_src, near.words, sizeof near.words);
  std::memcpy(r.id.idiag_dst, far.words, sizeof far.words);
  r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  tcp_socket_record out;
  const int fd = nl.fd();
  if (fd < 0) return out;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  alignas(nlmsghdr) char answer[8192];
  const ssize_t size =
      ::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) == static_cast<ssize_t>(sizeof message)
          ? ::recv(fd, answer, sizeof answer, 0)
          : -1;
  if (size <= 0 ||
      reinterpret_cast<const nlmsghdr*>(answer)->nlmsg_seq != message.header.nlmsg_seq) {
    nl.reset();
    return out;
  }
  out.what = tcp_socket_record::kind::missing;
  const auto* h = reinterpret_cast<const nlmsghdr*>(answer);
  int left = static_cast<int>(size);
  for (; NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE) return out;
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
      continue;
    const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // Only the very socket asked for: the kernel may answer with a listener.
    if (m->idiag_family != near.family || m->idiag_state == TCP_LISTEN ||
        m->id.idiag_sport != r.id.idiag_sport || m->id.idiag_dport != r.id.idiag_dport ||
        std::memcmp(m->id.idiag_src, r.id.idiag_src, sizeof r.id.idiag_src) != 0 ||
        std::memcmp(m->id.idiag_dst, r.id.idiag_dst, sizeof r.id.idiag_dst) != 0)
      return out;
    out.what = tcp_socket_record::kind::found;
    out.state = m->idiag_state;
    out.uid = static_cast<uid_t>(m->idiag_uid);
    out.inode = static_cast<ino_t>(m->idiag_inode);
    return out;
  }
  return out;
}

// A socket a process holds, with its owner's uid: one its owner has closed
// (FIN_WAIT2 and later) has no inode left, and names uid 0 whoever made it.
bool live_socket(const tcp_socket_record& r) {
  return r.what == tcp_socket_record::kind::found && owned_state(r.state) && r.inode != 0;
}

// Set once by install_socket_notes(); read by any thread.
std::atomic<bool (*)(ino_t)> installed_connected{nullptr};
std::atomic<int (*)(int, int, int)> installed_accepted{nullptr};

}  // namespace

tcp_socket_record find_tcp_socket(const std::string& address, int port,
                                  const std::string& far_address, int far_port) {
  const bool ipv6 = ipv6_text(address) || ipv6_text(far_address);
  const diag_address near = parse_diag_address(address, ipv6);
  const diag_address far = parse_diag_address(far_address, ipv6);
  if (near.family == AF_UNSPEC || far.family == AF_UNSPEC) return {};
  return ask_kernel(near, port, far, far_port);
}

socket_peer tcp_socket_peer(const std::string& address, int port, const std::string& far_address,
                            int far_port) {
  socket_peer out;
  const tcp_socket_record found = find_tcp_socket(address, port, far_address, far_port);
  if (found.what == tcp_socket_record::kind::failed) return out;
  if (live_socket(found)) {
    out.uid = found.uid;
    // Only a socket of our uid can be ours.
    out.what = found.uid == own_account() && own_connected_socket(found.inode)
                   ? socket_peer::kind::this_process
                   : socket_peer::kind::owned;
    return out;
  }
  // The kernel says no such socket also when it cannot look sockets up at all;
  // the far end of the same connection tells which.
  if (live_socket(find_tcp_socket(far_address, far_port, address, port)))
    out.what = socket_peer::kind::none;
  return out;
}

std::optional<uid_t> tcp_socket_owner(const std::string& address, int port,
                                      const std::string& far_address, int far_port) {
  return live_owner(tcp_socket_peer(address, port, far_address, far_port));
}

std::optional<uid_t> live_owner(const socket_peer& peer) {
  if (peer.what == socket_peer::kind::owned || peer.what == socket_peer::kind::this_process)
    return peer.uid;
  return std::nullopt;
}

socket_peer client_peer(const socket_peer& told, std::string_view client_address) {
  if (is_loopback_address(client_address) || told.what == socket_peer::kind::this_process)
    return told;
  return {};
}

uid_t own_account() { return ::geteuid(); }

void install_socket_notes(const socket_notes& notes) {
  installed_connected.store(notes.connected, std::memory_order_release);
  installed_accepted.store(notes.accepted, std::memory_order_release);
}

bool own_connected_socket(ino_t inode) {
  const auto connected = installed_connected.load(std::memory_order_acquire);
  return connected != nullptr && connected(inode);
}

int own_accepted_socket(int after, int port, int peer_port) {
  const auto accepted = installed_accepted.load(std::memory_order_acquire);
  return accepted != nullptr ? accepted(after, port, peer_port) : -1;
}

}  // namespace pelmo::session
