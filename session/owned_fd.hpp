#pragma once
// A file descriptor, closed when its holder goes. Not shared between threads
// without a lock; the holder may be moved.
#include <unistd.h>

#include <utility>

namespace pelmo::session {

class owned_fd {
 public:
  explicit owned_fd(int fd = -1) : m_fd(fd) {}
  owned_fd(owned_fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  owned_fd& operator=(owned_fd&& other) noexcept {
    reset(std::exchange(other.m_fd, -1));
    return *this;
  }
  owned_fd(const owned_fd&) = delete;
  owned_fd& operator=(const owned_fd&) = delete;
  ~owned_fd() { reset(); }

  void reset(int fd = -1) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
  }
  // Hands the descriptor over; the holder closes nothing after.
  int release() { return std::exchange(m_fd, -1); }
  int get() const { return m_fd; }
  bool valid() const { return m_fd >= 0; }

 private:
  int m_fd;
};

}  // namespace pelmo::session
