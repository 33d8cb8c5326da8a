/*
 * Seeds one torrent over the plain BitTorrent wire protocol, with one thread per outgoing loopback
 * connection. connect_to opens the socket and records it with its thread under m_mutex, and that
 * thread runs serve. serve exchanges 68-byte handshakes, sends a bitfield claiming every piece
 * plus an unchoke, then answers each well-formed request with a piece message read from disk
 * through its own content_files. A socket error, an oversized message or an out-of-range request
 * ends that connection's thread. The destructor shuts every socket down to unblock the threads,
 * joins them, and only then closes the descriptors.
 */
#include "bench/plain_seeder.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr char protocol_name[] = "BitTorrent protocol";
// 1 length byte, the 19-byte name, 8 reserved bytes, the 20-byte info hash and a 20-byte peer id.
constexpr std::size_t handshake_bytes = 68;
// Largest block served; also the size of the block buffer each connection allocates once.
constexpr std::uint32_t max_request_bytes = 128 * 1024;

enum message : std::uint8_t { choke = 0, unchoke = 1, bitfield = 5, request = 6, piece = 7 };

// Loops because recv may return fewer bytes than asked; false on an error or when the peer closes
// (recv returns 0) before `size` bytes arrived.
bool read_exactly(int fd, void* data, std::size_t size) {
  auto* at = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t got = ::recv(fd, at, size, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// Sends the whole scatter list, editing the caller's iovec entries in place as it goes, so they
// are spent afterwards.
bool write_all(int fd, iovec* parts, int count) {
  while (count > 0) {
    ssize_t sent = ::writev(fd, parts, count);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    // Skips every part this write fully covered; e.g. parts of 13 and 16384 bytes with 100 sent
    // drop the first and advance 87 bytes into the second.
    while (count > 0 && static_cast<std::size_t>(sent) >= parts->iov_len) {
      sent -= static_cast<ssize_t>(parts->iov_len);
      ++parts;
      --count;
    }
    if (count > 0) {
      parts->iov_base = static_cast<char*>(parts->iov_base) + sent;
      parts->iov_len -= static_cast<std::size_t>(sent);
    }
  }
  return true;
}

// Big-endian, as every integer on the wire is; memcpy avoids any alignment need on `out`.
void put_u32(std::uint8_t* out, std::uint32_t value) {
  const std::uint32_t net = htonl(value);
  std::memcpy(out, &net, 4);
}

std::uint32_t get_u32(const std::uint8_t* in) {
  std::uint32_t net;
  std::memcpy(&net, in, 4);
  return ntohl(net);
}

// The torrent's files, each opened on first use and kept open.
class content_files {
 public:
  // One descriptor slot per file, -1 until read first opens it; each connection has its own
  // instance, so slots are never shared between threads.
  content_files(const lt::torrent_info& ti, std::filesystem::path save_path)
      : m_ti(ti), m_save_path(std::move(save_path)), m_fds(ti.num_files(), -1) {}
  ~content_files() {
    for (int fd : m_fds)
      if (fd >= 0) ::close(fd);
  }
  content_files(const content_files&) = delete;
  content_files& operator=(const content_files&) = delete;

  // Reads `size` bytes at `offset` within `piece_index`.
  bool read(lt::piece_index_t piece_index, int offset, int size, std::uint8_t* out) {
    // map_block splits the byte range into per-file slices in order, so a block crossing a file
    // boundary is filled slice after slice into `out`.
    for (const lt::file_slice& slice : m_ti.map_block(piece_index, offset, size)) {
      int& fd = m_fds[static_cast<std::size_t>(static_cast<int>(slice.file_index))];
      if (fd < 0) {
        const std::string path = (m_save_path / m_ti.files().file_path(slice.file_index)).string();
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
      }
      // A short read, as from a file shorter than the torrent says, fails the same way as an
      // error.
      if (::pread(fd, out, static_cast<std::size_t>(slice.size), slice.offset) != slice.size)
        return false;
      out += slice.size;
    }
    return true;
  }

 private:
  const lt::torrent_info& m_ti;
  std::filesystem::path m_save_path;
  std::vector<int> m_fds;
};

}  // namespace

plain_seeder::plain_seeder(std::shared_ptr<const lt::torrent_info> ti,
                           std::filesystem::path save_path)
    : m_ti(std::move(ti)), m_save_path(std::move(save_path)) {}

// Shutdown wakes threads blocked in recv or writev so serve returns; the threads are moved out so
// the joins run without holding m_mutex.
plain_seeder::~plain_seeder() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> l(m_mutex);
    for (int fd : m_sockets) ::shutdown(fd, SHUT_RDWR);
    threads = std::move(m_threads);
  }
  for (std::thread& t : threads) t.join();
  // Closed only after the joins, so no descriptor number can be reused while a thread still uses
  // it.
  for (int fd : m_sockets) ::close(fd);
}

void plain_seeder::connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(fd);
    throw std::runtime_error("connect to 127.0.0.1:" + std::to_string(port) + ": " +
                             std::strerror(error));
  }
  // Turns off Nagle's algorithm so small messages such as the handshake and message headers go out
  // at once.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  std::lock_guard<std::mutex> l(m_mutex);
  m_sockets.push_back(fd);
  // The thread captures this; the destructor's join keeps the object alive for as long as serve
  // runs.
  m_threads.emplace_back([this, fd] { serve(fd); });
}

void plain_seeder::serve(int fd) {
  const lt::torrent_info& ti = *m_ti;
  const lt::sha1_hash info_hash = ti.info_hashes().v1;

  // Handshake: ours first, as the side that connected.
  std::array<std::uint8_t, handshake_bytes> ours{};
  // Bytes 0..19 are the length byte and the name; reserved bytes 20..27 stay zero, advertising no
  // extensions.
  ours[0] = sizeof protocol_name - 1;
  std::memcpy(&ours[1], protocol_name, sizeof protocol_name - 1);
  std::memcpy(&ours[28], info_hash.data(), 20);
  std::memcpy(&ours[48], "-PS0001-plainseeder0", 20);
  iovec hello{ours.data(), ours.size()};
  std::array<std::uint8_t, handshake_bytes> theirs{};
  if (!write_all(fd, &hello, 1) || !read_exactly(fd, theirs.data(), theirs.size())) return;
  // The peer's first 20 bytes must equal ours and its info hash must be this torrent's; its
  // reserved bytes and peer id are not checked.
  if (std::memcmp(theirs.data(), ours.data(), 20) != 0 ||
      std::memcmp(&theirs[28], info_hash.data(), 20) != 0)
    return;

  // Every piece, then unchoked at once: the only peer is the one downloading.
  const int pieces = ti.num_pieces();
  // Length prefix, message id, then one bit per piece, highest bit first; e.g. 10 pieces give 7
  // bytes with prefix 3, and piece 9 sets 0x40 in byte 6.
  std::vector<std::uint8_t> have(5 + static_cast<std::size_t>((pieces + 7) / 8), 0);
  put_u32(have.data(), static_cast<std::uint32_t>(have.size() - 4));
  have[4] = bitfield;
  for (int i = 0; i < pieces; ++i) have[5 + static_cast<std::size_t>(i / 8)] |= 0x80u >> (i % 8);
  // Length 1, id unchoke; no interested message is awaited before sending it.
  std::array<std::uint8_t, 5> open{0, 0, 0, 1, unchoke};
  iovec greeting[] = {{have.data(), have.size()}, {open.data(), open.size()}};
  if (!write_all(fd, greeting, 2)) return;

  content_files files(ti, m_save_path);
  std::vector<std::uint8_t> body;
  std::vector<std::uint8_t> block(max_request_bytes);
  for (;;) {
    std::array<std::uint8_t, 4> length_bytes{};
    if (!read_exactly(fd, length_bytes.data(), length_bytes.size())) return;
    const std::uint32_t length = get_u32(length_bytes.data());
    if (length == 0) continue;  // keep-alive
    // Larger than any message this side handles; the connection is dropped rather than the body
    // read.
    if (length > max_request_bytes + 16) return;
    body.resize(length);
    if (!read_exactly(fd, body.data(), length)) return;
    // A request body is the id followed by index, begin and length, 4 bytes each, 13 in all; a
    // request of any other length is ignored.
    if (body[0] != request || length != 13) continue;  // nothing else needs an answer

    const auto index = static_cast<int>(get_u32(&body[1]));
    const auto begin = static_cast<int>(get_u32(&body[5]));
    const std::uint32_t size = get_u32(&body[9]);
    // The unsigned wire values made negative by the int casts are rejected along with empty or
    // oversized lengths; the sum is widened so it cannot overflow int, and any bad request ends
    // the connection.
    if (index < 0 || index >= pieces || begin < 0 || size == 0 || size > max_request_bytes ||
        static_cast<std::int64_t>(begin) + size > ti.piece_size(lt::piece_index_t(index)))
      return;
    if (!files.read(lt::piece_index_t(index), begin, static_cast<int>(size), block.data())) return;
    std::array<std::uint8_t, 13> head{};
    put_u32(head.data(), 9 + size);
    head[4] = piece;
    // Index and begin are echoed from the request bytes unchanged.
    std::memcpy(&head[5], &body[1], 8);
    iovec answer[] = {{head.data(), head.size()}, {block.data(), size}};
    if (!write_all(fd, answer, 2)) return;
  }
}
