#include "serving/accept_handover.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

namespace pelmo::serving {

namespace {

constexpr int point_count = 16;

// Written whole; zero-initialised before any code runs and never destroyed, so
// accept() may ask while the program ends.
struct handover_point {
  std::atomic<int> descriptor{-1};
  std::atomic<handover_queue*> queue{nullptr};
  std::atomic<int> takers{0};  // accept() calls inside this point's queue
};
static_assert(std::atomic<int>::is_always_lock_free &&
                  std::atomic<handover_queue*>::is_always_lock_free,
              "the hook may take no lock");

handover_point points[point_count];

// Each watched descriptor's watcher. Zero from the program's load and never
// destroyed, as the points.
std::atomic<close_watcher*> watchers[watched_descriptors];
std::atomic<int> closers{0};  // close() calls telling a watcher
static_assert(std::atomic<close_watcher*>::is_always_lock_free, "close() may take no lock");
std::mutex registration_mutex;  // one registration at a time
std::atomic<bool> hook_asks{false};

}  // namespace

handover_queue::handover_queue()
    : m_counter(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE)) {}

handover_queue::~handover_queue() {
  close_waiting();
  if (m_counter >= 0) ::close(m_counter);
}

void handover_queue::push(int fd, const sockaddr_storage& peer, socklen_t peer_size) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_waiting.push_back({fd, peer, peer_size});
  }
  // Counted after it is queued: a take that reads the count finds it.
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(m_counter, &one, sizeof one);
}

int handover_queue::take(sockaddr* from, socklen_t* size, int flags) {
  const auto from_source = [&] {
    if (m_source != nullptr) return m_source->take_new(from, size, flags);
    errno = EAGAIN;
    return -1;
  };
  std::uint64_t count = 0;
  if (::read(m_counter, &count, sizeof count) != sizeof count) return from_source();
  waiting next{};
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_waiting.empty()) {  // a wake, not a connection
      errno = EAGAIN;
      return -1;
    }
    next = m_waiting.front();
    m_waiting.pop_front();
  }
  return give_connection(next.fd, next.peer, next.peer_size, from, size, flags);
}

void handover_queue::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(m_counter, &one, sizeof one);
}

void handover_queue::close_waiting() {
  std::deque<waiting> left;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    left.swap(m_waiting);
  }
  for (const waiting& w : left) ::close(w.fd);
}

int give_connection(int fd, const sockaddr_storage& peer, socklen_t peer_size, sockaddr* from,
                    socklen_t* size, int flags) {
  if ((flags & SOCK_NONBLOCK) != 0) {
    const int status = ::fcntl(fd, F_GETFL);
    if (status >= 0) ::fcntl(fd, F_SETFL, status | O_NONBLOCK);
  }
  if (from != nullptr && size != nullptr) {
    std::memcpy(from, &peer, std::min(*size, peer_size));
    *size = peer_size;
  }
  return fd;
}

void enable_accept_handover() { hook_asks.store(true); }

bool accept_handover_enabled() { return hook_asks.load(); }

bool register_handover_point(int descriptor, handover_queue* queue) {
  std::lock_guard<std::mutex> lock(registration_mutex);
  for (handover_point& p : points) {
    if (p.descriptor.load() != -1) continue;
    p.queue.store(queue);
    p.descriptor.store(descriptor);
    return true;
  }
  return false;
}

void unregister_handover_point(int descriptor) {
  std::lock_guard<std::mutex> lock(registration_mutex);
  for (handover_point& p : points) {
    if (p.descriptor.load() != descriptor) continue;
    p.descriptor.store(-1);
    while (p.takers.load() != 0) std::this_thread::yield();
    p.queue.store(nullptr);
  }
}

bool take_handed_over(int listener, sockaddr* from, socklen_t* size, int flags, int& result) {
  if (listener < 0) return false;
  for (handover_point& p : points) {
    if (p.descriptor.load() != listener) continue;
    p.takers.fetch_add(1);
    // Checked again once counted in: an unregistration waits for this call only
    // when it comes after.
    handover_queue* queue = p.descriptor.load() == listener ? p.queue.load() : nullptr;
    if (queue != nullptr) result = queue->take(from, size, flags);
    p.takers.fetch_sub(1);
    if (queue != nullptr) return true;
  }
  return false;
}

bool watch_close(int fd, close_watcher* watcher) {
  if (fd < 0 || fd >= watched_descriptors) return false;
  watchers[fd].store(watcher);
  return true;
}

void unwatch_closes(const std::vector<int>& fds, close_watcher* watcher) {
  for (const int fd : fds) {
    if (fd < 0 || fd >= watched_descriptors) continue;
    close_watcher* expected = watcher;
    watchers[fd].compare_exchange_strong(expected, nullptr);
  }
  // A close() that took its watcher before the swap above is still telling it.
  while (closers.load() != 0) std::this_thread::yield();
}

void library_closes(int fd) {
  if (fd < 0 || fd >= watched_descriptors || watchers[fd].load() == nullptr) return;
  closers.fetch_add(1);
  // Counted in before it is taken: an unwatch that comes after waits for it.
  if (close_watcher* watcher = watchers[fd].exchange(nullptr)) watcher->closing(fd);
  closers.fetch_sub(1);
}

}  // namespace pelmo::serving
