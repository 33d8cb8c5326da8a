#include "app/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <utility>

#include "platform/main_loop.hpp"
#include "session/ascii.hpp"
#include "session/damaged_file.hpp"
#include "session/data_paths.hpp"
#include "session/file_helpers.hpp"
#include "session/own_regular_file.hpp"
#include "session/owned_fd.hpp"
#include "session/private_folder.hpp"
#include "session/socket_owner.hpp"
#include "session/utf_text.hpp"
#include "storage/not_own_file_aside.hpp"

namespace pelmo::app {

namespace fs = std::filesystem;

namespace {

constexpr const char* lock_file_name = "pelmo4823DF041B09.lock";
constexpr const char* socket_file_name = "pelmo4823DF041B09.sock";
constexpr std::size_t header_size = 8;
constexpr unsigned char answer_taken = 1;
constexpr unsigned char answer_refused = 0;

// The socket's name: fixed beside the lock; in a shared runtime folder one of the
// data folder's own, so instances of two data folders do not meet there.
std::string socket_name_for(const std::string& lock_folder, const std::string& socket_folder) {
  if (lock_folder == socket_folder) return socket_file_name;
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (const unsigned char c : lock_folder) hash = (hash ^ c) * 1099511628211ull;
  char name[64];
  std::snprintf(name, sizeof(name), "pelmo4823DF041B09-%016llx.sock",
                static_cast<unsigned long long>(hash));
  return name;
}

bool make_address(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t length = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
  return cred.uid == session::own_account();
}

void put_le32(unsigned char* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint32_t get_le32(const unsigned char* in) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(in[i]) << (8 * i);
  return value;
}

enum class wait_end { readable, late, stopped };

// Waits until `fd` is readable, the deadline passes or `stop_fd` becomes
// readable; either descriptor may be -1 (not waited for). An error ends the wait
// as late.
wait_end wait_for(int fd, int stop_fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p[2] = {{stop_fd, POLLIN, 0}, {fd, POLLIN, 0}};
    const int n = ::poll(p, 2, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (n > 0 && p[0].revents != 0) return wait_end::stopped;
    if (n > 0) return wait_end::readable;
    if (n == 0 || errno != EINTR || left.count() <= 0) return wait_end::late;
  }
}

// Waits until the fd is readable; false on time-out or error.
bool wait_readable(int fd, std::chrono::steady_clock::time_point deadline) {
  return wait_for(fd, -1, deadline) == wait_end::readable;
}

// Reads exactly `size` bytes before the deadline.
bool read_exact(int fd, void* buffer, std::size_t size,
                std::chrono::steady_clock::time_point deadline) {
  auto* out = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    if (!wait_readable(fd, deadline)) return false;
    const ssize_t n = ::recv(fd, out + done, size - done, 0);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all(int fd, const void* data, std::size_t size) {
  const auto* in = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t n = ::send(fd, in, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    in += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void answer(int fd, unsigned char value) { write_all(fd, &value, 1); }

// The window procedure borrows each payload for the duration of its call. A
// payload whose call was still running when the wait ended stays parked until a
// later call completes: the loop runs one message at a time, so by then it is done.
class loop_delivery {
 public:
  loop_delivery(pelmo::platform::main_loop& loop, std::chrono::milliseconds timeout)
      : m_loop(&loop),
        m_timeout(timeout),
        m_parked(std::make_shared<std::vector<std::unique_ptr<copydata_payload>>>()) {}

  bool operator()(const copydata_payload& payload) {
    auto owned = std::make_unique<copydata_payload>(payload);
    const auto result = m_loop->send(pelmo::platform::win_msg::WM_COPYDATA, 0,
                                     reinterpret_cast<std::intptr_t>(owned.get()), m_timeout);
    if (result) {
      m_parked->clear();
      return true;
    }
    // Once the loop has ended no call can be running.
    if (!m_loop->ended()) m_parked->push_back(std::move(owned));
    return false;
  }

 private:
  pelmo::platform::main_loop* m_loop;
  std::chrono::milliseconds m_timeout;
  // Shared because std::function copies its target; used on the receiver thread only.
  std::shared_ptr<std::vector<std::unique_ptr<copydata_payload>>> m_parked;
};

}  // namespace

bool is_torrent_argument(const std::string& text) {
  return pelmo::session::ends_with_nocase(text, ".torrent") ||
         pelmo::session::starts_with_nocase(text, "magnet:?");
}

bool is_magnet_argument(const std::string& text) {
  return pelmo::session::starts_with_nocase(text, "magnet:");
}

bool is_web_argument(const std::string& text) {
  return pelmo::session::starts_with_nocase(text, "http://") ||
         pelmo::session::starts_with_nocase(text, "https://");
}

std::vector<std::string> torrent_arguments(const std::vector<std::string>& free_arguments) {
  std::vector<std::string> out;
  for (const auto& argument : free_arguments) {
    if (is_torrent_argument(argument)) out.push_back(argument);
  }
  return out;
}

copydata_payload make_handover(const std::vector<std::string>& torrents) {
  if (torrents.size() == 1) return {handover_add_torrent, torrents.front()};
  return {handover_show_ui, std::string()};
}

bool is_acceptable_handover(const copydata_payload& payload) {
  if (payload.code != handover_add_torrent) return true;
  const std::string& text = payload.text;
  if (text.empty() || text.find('\0') != std::string::npos || !pelmo::session::is_valid_utf8(text))
    return false;
  if (pelmo::session::starts_with_nocase(text, "magnet:?") || is_web_argument(text)) return true;
  if (text[0] != '/' || !pelmo::session::ends_with_nocase(text, ".torrent")) return false;
  // A missing file is reported by the instance as at its own start; a device or
  // pipe is never read.
  struct stat st {};
  if (::stat(text.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
  return S_ISREG(st.st_mode);
}

std::string single_instance_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return (fs::path(runtime) / "pelmo").string();
  return pelmo::session::app_data_dir();
}

single_instance::single_instance(std::string folder) : single_instance(std::move(folder), {}) {}

single_instance::single_instance(std::string folder, options opts)
    : single_instance(folder, folder, opts) {}

single_instance::single_instance(std::string lock_folder, std::string socket_folder, options opts)
    : m_lock_folder(std::move(lock_folder)), m_folder(std::move(socket_folder)), m_options(opts) {
  set_paths();
}

single_instance::~single_instance() {
  stop_listening();
  if (m_receiver.joinable()) m_receiver.join();
  for (int& fd : m_wake_fds) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // Closing the last descriptor releases the lock.
  if (m_lock_fd >= 0) ::close(m_lock_fd);
}

bool single_instance::prepare_folder(std::string& folder) {
  std::error_code ec;
  if (!fs::exists(folder, ec)) {
    fs::create_directories(folder, ec);
    if (ec) {
      m_setup_error = ec;
      return false;
    }
  }
  // The folder as it really is: a data folder reached through a link is the same
  // folder for every start, whichever name it took.
  const fs::path resolved = fs::canonical(folder, ec);
  if (ec) {
    m_setup_error = ec;
    return false;
  }
  folder = resolved.string();
  // Only a folder of our own holds the lock and the socket: anyone who could
  // write there could pose as the running instance.
  if (!pelmo::session::claim_private_folder(folder, ec)) {
    m_setup_error = ec;
    return false;
  }
  return true;
}

void single_instance::set_paths() {
  m_lock_path = (fs::path(m_lock_folder) / lock_file_name).string();
  m_socket_path = (fs::path(m_folder) / socket_name_for(m_lock_folder, m_folder)).string();
}

bool single_instance::try_lock() {
  if (m_lock_fd < 0) {
    const bool shared = m_folder == m_lock_folder;
    if (!prepare_folder(m_lock_folder)) return false;
    if (shared) m_folder = m_lock_folder;
    set_paths();
    m_lock_fd = ::open(m_lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_lock_fd < 0) {
      m_setup_error = std::error_code(errno, std::generic_category());
      return false;
    }
  }
  if (::flock(m_lock_fd, LOCK_EX | LOCK_NB) == 0) {
    m_owns_lock = true;
    return true;
  }
  if (errno != EWOULDBLOCK && errno != EINTR) {
    m_setup_error = std::error_code(errno, std::generic_category());
  }
  return false;
}

bool single_instance::ensure(const copydata_payload& handover, int stop_fd) {
  if (m_owns_lock) return true;
  for (int attempt = 1;; ++attempt) {
    if (try_lock()) return true;
    // Without the lock a second instance could run on the same data folder.
    if (m_setup_error) return false;
    const handover_result handed = hand_over(handover, stop_fd);
    if (handed == handover_result::answered) return false;
    m_stopped = handed == handover_result::stopped;
    if (m_stopped || attempt >= m_options.attempts) return false;
    const auto next = std::chrono::steady_clock::now() + m_options.retry_delay;
    m_stopped = wait_for(-1, stop_fd, next) == wait_end::stopped;
    if (m_stopped) return false;
  }
}

std::string single_instance::listener_path() const {
  char buffer[sizeof(sockaddr_un{}.sun_path)];
  const ssize_t n = m_lock_fd < 0 ? -1 : ::pread(m_lock_fd, buffer, sizeof(buffer), 0);
  if (n <= 0) return m_socket_path;
  return std::string(buffer, static_cast<std::size_t>(n));
}

single_instance::handover_result single_instance::hand_over(const copydata_payload& handover,
                                                            int stop_fd) {
  sockaddr_un address;
  if (!make_address(listener_path(), address)) return handover_result::no_listener;
  pelmo::session::owned_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return handover_result::no_listener;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return handover_result::no_listener;
  }
  // Our torrent goes to no one but ourselves.
  if (!peer_is_same_user(fd.get())) return handover_result::no_listener;

  const timeval send_timeout{
      static_cast<time_t>(m_options.answer_timeout.count() / 1000),
      static_cast<suseconds_t>((m_options.answer_timeout.count() % 1000) * 1000)};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof(send_timeout));

  // A text over the cap goes without its body: the receiver refuses it from the
  // header alone and nothing is left unread behind its answer.
  const bool oversize = handover.text.size() > m_options.max_text;
  const std::size_t body = oversize ? 0 : handover.text.size();
  std::vector<unsigned char> frame(header_size + body);
  put_le32(frame.data(), handover.code);
  put_le32(frame.data() + 4, static_cast<std::uint32_t>(std::min<std::size_t>(
                                 handover.text.size(), std::numeric_limits<std::uint32_t>::max())));
  std::memcpy(frame.data() + header_size, handover.text.data(), body);
  // A failed write still looks for an answer: a listener going away closes
  // connections it never read.
  write_all(fd.get(), frame.data(), frame.size());

  const auto deadline = std::chrono::steady_clock::now() + m_options.answer_timeout;
  const wait_end waited = wait_for(fd.get(), stop_fd, deadline);
  if (waited == wait_end::stopped) return handover_result::stopped;
  // No answer in time: lost, as with a window that does not answer.
  if (waited == wait_end::late) return handover_result::answered;
  unsigned char reply = 0;
  const ssize_t n = ::recv(fd.get(), &reply, 1, 0);
  // Closed without an answer: the instance is going away; wait for its lock.
  return n == 1 ? handover_result::answered : handover_result::no_listener;
}

bool single_instance::start_listening(deliver_fn deliver, std::error_code& ec) {
  ec.clear();
  if (!m_owns_lock) {
    ec = std::make_error_code(std::errc::operation_not_permitted);
    return false;
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_listening) return true;
  // A receiver of an earlier listening period has been told to stop.
  if (m_receiver.joinable()) m_receiver.join();
  for (int& wake_fd : m_wake_fds) {
    if (wake_fd >= 0) ::close(wake_fd);
    wake_fd = -1;
  }

  if (m_folder != m_lock_folder) {
    if (!prepare_folder(m_folder)) {
      ec = m_setup_error;
      return false;
    }
    set_paths();
  }
  sockaddr_un address;
  if (!make_address(m_socket_path, address)) {
    ec = std::make_error_code(std::errc::filename_too_long);
    return false;
  }
  pelmo::session::owned_fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) {
    ec = std::error_code(errno, std::generic_category());
    return false;
  }
  // A socket left behind by an instance that died; we hold the lock, so no one
  // else listens there.
  ::unlink(m_socket_path.c_str());
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::chmod(m_socket_path.c_str(), 0600) != 0 || ::listen(listener.get(), 16) != 0) {
    ec = std::error_code(errno, std::generic_category());
    ::unlink(m_socket_path.c_str());
    return false;
  }
  if (::pipe2(m_wake_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    ec = std::error_code(errno, std::generic_category());
    m_wake_fds[0] = m_wake_fds[1] = -1;
    ::unlink(m_socket_path.c_str());
    return false;
  }
  // Later starts look for the socket here, whatever their runtime folder is.
  if (::ftruncate(m_lock_fd, 0) != 0 ||
      ::pwrite(m_lock_fd, m_socket_path.data(), m_socket_path.size(), 0) !=
          static_cast<ssize_t>(m_socket_path.size())) {
    ec = std::error_code(errno, std::generic_category());
    ::close(m_wake_fds[0]);
    ::close(m_wake_fds[1]);
    m_wake_fds[0] = m_wake_fds[1] = -1;
    ::unlink(m_socket_path.c_str());
    return false;
  }
  m_deliver = std::move(deliver);
  m_listening = true;
  m_receiver = std::thread(&single_instance::receive, this, listener.release(), m_wake_fds[0]);
  return true;
}

void single_instance::stop_listening() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_listening) return;
  m_listening = false;
  ::unlink(m_socket_path.c_str());
  const char byte = 'q';
  [[maybe_unused]] const auto written = ::write(m_wake_fds[1], &byte, 1);
}

void single_instance::receive(int listen_fd, int wake_fd) {
  pelmo::session::owned_fd listener(listen_fd);
  for (;;) {
    pollfd fds[2] = {{wake_fd, POLLIN, 0}, {listen_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    if ((fds[1].revents & (POLLERR | POLLNVAL)) != 0) return;
    if ((fds[1].revents & POLLIN) == 0) continue;
    const int connection = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      // Out of descriptors or memory: give it a moment instead of spinning.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        pollfd wake{wake_fd, POLLIN, 0};
        ::poll(&wake, 1, 100);
      }
      continue;
    }
    pelmo::session::owned_fd guard(connection);
    serve(connection);
  }
}

void single_instance::serve(int connection) {
  if (!peer_is_same_user(connection)) {
    answer(connection, answer_refused);
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + m_options.frame_timeout;
  unsigned char header[header_size];
  if (!read_exact(connection, header, sizeof(header), deadline)) return;
  copydata_payload payload;
  payload.code = get_le32(header);
  const std::uint32_t length = get_le32(header + 4);
  if (length > m_options.max_text) {
    answer(connection, answer_refused);
    return;
  }
  std::string text(length, '\0');
  if (length > 0 && !read_exact(connection, text.data(), length, deadline)) return;
  // The text ends at its first zero, as a C string would.
  text.resize(std::strlen(text.c_str()));
  if (payload.code == handover_add_torrent) payload.text = std::move(text);
  if (!is_acceptable_handover(payload)) {
    answer(connection, answer_refused);
    return;
  }
  bool taken = false;
  try {
    taken = m_deliver(payload);
  } catch (const std::exception&) {
    taken = false;
  }
  answer(connection, taken ? answer_taken : answer_refused);
}

single_instance::deliver_fn deliver_to_main_loop(pelmo::platform::main_loop& loop,
                                                 std::chrono::milliseconds timeout) {
  return loop_delivery(loop, timeout);
}

int use_exe_folder_if_under_appdata() {
  const char* appdata = std::getenv("APPDATA");
  if (appdata == nullptr || appdata[0] == '\0') return 0;
  std::error_code ec;
  const std::string exe = fs::read_symlink("/proc/self/exe", ec).string();
  if (ec) return ec.value();
  const std::string folder = exe.substr(0, exe.rfind('/') + 1);
  std::string base = appdata;
  while (!base.empty() && base.back() == '/') base.pop_back();
  base += '/';
  // Only a program inside the APPDATA folder (not beside it, not above it).
  if (folder.compare(0, base.size(), base) != 0) return 0;
  return ::chdir(folder.c_str()) == 0 ? 0 : errno;
}

namespace {

// Far above any list of torrents a start leaves; a larger file is no such list.
constexpr int max_add_torrents_size = 16 * 1024 * 1024;
constexpr const char* add_torrents_what = "torrents file";

// Whatever stands at `path` that is not a file of ours goes aside (and is
// logged); true when nothing of that kind is left at the name.
bool clear_not_own_file(const std::string& path, spdlog::logger& log) {
  std::error_code ec;
  pelmo::session::open_own_regular_file(path, ec);
  if (!pelmo::session::is_not_own_file(ec)) return true;
  return !pelmo::storage::set_aside_not_own_file(path, ec, add_torrents_what, log).empty();
}

// Opens the file for appending, creating it (0600) when missing: only a regular
// file of ours, never through a link, never waiting on a pipe.
pelmo::session::owned_fd open_for_append(const std::string& path) {
  pelmo::session::owned_fd fd(::open(
      path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd.valid()) return fd;
  // The rule of our own files decides; the one opened for appending must be the
  // file it looked at.
  std::error_code ec;
  const pelmo::session::owned_fd checked = pelmo::session::open_own_regular_file(path, ec);
  struct stat appending {};
  struct stat looked_at {};
  if (!checked.valid() || ::fstat(fd.get(), &appending) != 0 ||
      ::fstat(checked.get(), &looked_at) != 0 || appending.st_dev != looked_at.st_dev ||
      appending.st_ino != looked_at.st_ino || ::fchmod(fd.get(), 0600) != 0)
    return pelmo::session::owned_fd();
  return fd;
}

}  // namespace

bool append_add_torrents_file(const std::string& path, const std::vector<std::string>& torrents,
                              spdlog::logger& log) {
  std::string lines;
  bool all = true;
  for (const auto& torrent : torrents) {
    if (torrent.find_first_of("\r\n") != std::string::npos) {
      all = false;
      continue;
    }
    lines += torrent + "\r\n";
  }
  if (!clear_not_own_file(path, log)) return false;
  const pelmo::session::owned_fd fd = open_for_append(path);
  if (!fd.valid()) return false;
  // One write: lines of two starts that append at once never interleave.
  std::size_t written = 0;
  while (written < lines.size()) {
    const ssize_t n = ::write(fd.get(), lines.data() + written, lines.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<std::size_t>(n);
  }
  // The start that wrote them ends at once: they are on the disk before it does.
  return ::fdatasync(fd.get()) == 0 && all;
}

void read_add_torrents_file(const std::string& path, std::vector<std::string>& torrents,
                            spdlog::logger& log) {
  std::vector<char> bytes;
  std::error_code ec;
  switch (pelmo::session::load_file(path, bytes, ec, max_add_torrents_size)) {
    case pelmo::session::load_file_result::ok:
    case pelmo::session::load_file_result::short_read:
      break;
    case pelmo::session::load_file_result::not_own_file:
      // Never read: anyone could have put it there, or it would hang the start.
      pelmo::storage::set_aside_not_own_file(path, ec, add_torrents_what, log);
      return;
    case pelmo::session::load_file_result::too_large: {
      // Kept for the user, as any damaged data file is, rather than deleted.
      std::error_code move_ec;
      const std::string kept = pelmo::session::move_damaged_file_aside(path, move_ec);
      if (kept.empty())
        log.error("{} [{}] is too large and could not be moved aside: {}", add_torrents_what, path,
                  move_ec.message());
      else
        log.error("{} [{}] is too large; moved it to [{}]", add_torrents_what, path, kept);
      return;
    }
    case pelmo::session::load_file_result::open_failed:
      if (ec != std::errc::no_such_file_or_directory)
        log.error("Can't read {} [{}]: {}", add_torrents_what, path, ec.message());
      return;
  }
  std::size_t begin = 0;
  while (begin < bytes.size()) {
    const auto end_it =
        std::find(bytes.begin() + static_cast<std::ptrdiff_t>(begin), bytes.end(), '\n');
    const std::size_t end = static_cast<std::size_t>(end_it - bytes.begin());
    std::string line(bytes.data() + begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return;
    torrents.push_back(std::move(line));
    begin = end + 1;
  }
}

void delete_add_torrents_file(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace pelmo::app
