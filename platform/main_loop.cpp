#include "platform/main_loop.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace pelmo::platform {

struct main_loop::pending_send {
  enum class state { queued, running, done, abandoned };
  state current = state::queued;
  std::intptr_t result = 0;
};

namespace {

// Signals reach the loop through a pipe: the handler only writes a byte, a
// watcher thread reads it and posts WM_CLOSE. The pipe lives for the whole
// process so that a handler still running on another thread never writes to a
// closed descriptor.
std::mutex g_signal_mutex;  // guards the fields below; never taken by the handler
main_loop* g_signal_target = nullptr;
std::function<void()> g_signal_hook;
bool g_signals_installed = false;
// A stop came while no loop was attached: the next one attached gets it.
bool g_stop_waiting = false;
int g_signal_pipe[2] = {-1, -1};
std::thread g_signal_watcher;
struct sigaction g_old_sigint;
struct sigaction g_old_sigterm;
struct sigaction g_old_sighup;
std::atomic<int> g_signal_write_fd{-1};

constexpr char signal_byte = 's';
constexpr char stop_byte = 'q';

void on_signal(int) {
  const int saved_errno = errno;
  const int fd = g_signal_write_fd.load();
  if (fd >= 0) {
    const char byte = signal_byte;
    [[maybe_unused]] const auto written = ::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

void watch_signals(int fd) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    char bytes[64];
    const ssize_t n = ::read(fd, bytes, sizeof(bytes));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    bool stop = false;
    bool signalled = false;
    for (ssize_t i = 0; i < n; ++i) {
      stop = stop || bytes[i] == stop_byte;
      signalled = signalled || bytes[i] == signal_byte;
    }
    if (signalled) {
      std::lock_guard<std::mutex> lock(g_signal_mutex);
      if (g_signal_target != nullptr) g_signal_target->post(win_msg::WM_CLOSE);
      if (g_signal_hook) g_signal_hook();
      if (g_signal_target == nullptr && !g_signal_hook) g_stop_waiting = true;
    }
    if (stop || n == 0) return;
  }
}

void drain(int fd) {
  char bytes[64];
  while (::read(fd, bytes, sizeof(bytes)) > 0) {
  }
}

std::uintptr_t encode_exit_code(int code) {
  return static_cast<std::uintptr_t>(static_cast<std::intptr_t>(code));
}

int decode_exit_code(std::uintptr_t wparam) {
  return static_cast<int>(static_cast<std::intptr_t>(wparam));
}

}  // namespace

main_loop::main_loop(window_proc proc) : m_proc(std::move(proc)) {}

main_loop::~main_loop() {
  bool is_signal_target = false;
  {
    std::lock_guard<std::mutex> lock(g_signal_mutex);
    is_signal_target = g_signal_target == this;
  }
  if (is_signal_target) remove_signal_handlers();
  std::lock_guard<std::mutex> lock(m_mutex);
  m_ended = true;
  m_send_done.notify_all();
}

bool main_loop::post(std::uint32_t msg, std::uintptr_t wparam, std::intptr_t lparam) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_ended) return false;
  m_queue.push_back({msg, wparam, lparam, nullptr});
  m_wake.notify_one();
  return true;
}

std::optional<std::intptr_t> main_loop::send(std::uint32_t msg, std::uintptr_t wparam,
                                             std::intptr_t lparam,
                                             std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (m_ended) return std::nullopt;
  if (m_running && std::this_thread::get_id() == m_loop_thread) {
    lock.unlock();
    return m_proc(msg, wparam, lparam);
  }
  auto pending = std::make_shared<pending_send>();
  m_queue.push_back({msg, wparam, lparam, pending});
  m_wake.notify_one();
  m_send_done.wait_for(lock, timeout,
                       [&] { return pending->current == pending_send::state::done || m_ended; });
  if (pending->current == pending_send::state::done) return pending->result;
  // Still queued: withdrawn, the loop skips it. Already running: its result is dropped.
  pending->current = pending_send::state::abandoned;
  return std::nullopt;
}

void main_loop::set_timer(std::uintptr_t id, std::chrono::milliseconds interval) {
  interval = std::max(interval, std::chrono::milliseconds(1));
  std::lock_guard<std::mutex> lock(m_mutex);
  m_timers[id] = timer{interval, clock::now() + interval};
  m_wake.notify_one();
}

void main_loop::kill_timer(std::uintptr_t id) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_timers.erase(id);
  m_wake.notify_one();
}

int main_loop::run() {
  PELMO_ASSERT_THREAD(m_owner_thread);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_ended) return m_exit_code;
    m_running = true;
    m_loop_thread = std::this_thread::get_id();
  }
  // The loop ends for good even when the window procedure throws.
  struct end_guard {
    main_loop* self;
    int exit_code = 0;
    ~end_guard() { self->finish(exit_code); }
  } guard{this};

  for (;;) {
    message m;
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m = next_message(lock);
    }
    if (m.msg == win_msg::WM_QUIT) {
      guard.exit_code = decode_exit_code(m.wparam);
      return guard.exit_code;
    }
    const std::intptr_t result = m_proc(m.msg, m.wparam, m.lparam);
    if (m.send) {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m.send->current == pending_send::state::running) {
        m.send->result = result;
        m.send->current = pending_send::state::done;
      }
      m_send_done.notify_all();
    }
  }
}

main_loop::message main_loop::next_message(std::unique_lock<std::mutex>& lock) {
  for (;;) {
    while (!m_queue.empty()) {
      message m = std::move(m_queue.front());
      m_queue.pop_front();
      if (m.send) {
        if (m.send->current == pending_send::state::abandoned) continue;
        m.send->current = pending_send::state::running;
      }
      return m;
    }
    auto earliest = m_timers.end();
    for (auto it = m_timers.begin(); it != m_timers.end(); ++it) {
      if (earliest == m_timers.end() || it->second.due < earliest->second.due) earliest = it;
    }
    if (earliest == m_timers.end()) {
      m_wake.wait(lock);
      continue;
    }
    const auto now = clock::now();
    if (earliest->second.due <= now) {
      earliest->second.due = now + earliest->second.interval;
      return message{win_msg::WM_TIMER, earliest->first, 0, nullptr};
    }
    // A copy: the wait reads its deadline again after waking, when a kill_timer
    // on another thread may have erased the timer.
    const clock::time_point due = earliest->second.due;
    m_wake.wait_until(lock, due);
  }
}

void main_loop::quit(int exit_code) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_ended) return;
  m_queue.push_back({win_msg::WM_QUIT, encode_exit_code(exit_code), 0, nullptr});
  m_wake.notify_one();
}

void main_loop::finish(int exit_code) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_ended = true;
  m_running = false;
  m_exit_code = exit_code;
  m_queue.clear();
  m_timers.clear();
  m_send_done.notify_all();
}

bool main_loop::ended() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_ended;
}

namespace {

// With g_signal_mutex held.
void catch_signals() {
  if (g_signals_installed) return;
  if (g_signal_pipe[0] < 0 && ::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::system_category(), "signal pipe");
  }
  // A byte left by a handler that ran while we were removing the last set.
  drain(g_signal_pipe[0]);
  g_signal_write_fd.store(g_signal_pipe[1]);
  g_signal_watcher = std::thread(watch_signals, g_signal_pipe[0]);

  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, &g_old_sigint);
  ::sigaction(SIGTERM, &action, &g_old_sigterm);
  // The terminal that started the program went away: shut down as for SIGTERM.
  ::sigaction(SIGHUP, &action, &g_old_sighup);
  g_signals_installed = true;
}

}  // namespace

void main_loop::hold_stop_signals() {
  std::lock_guard<std::mutex> lock(g_signal_mutex);
  catch_signals();
}

void main_loop::install_signal_handlers(std::function<void()> also) {
  std::lock_guard<std::mutex> lock(g_signal_mutex);
  g_signal_target = this;
  g_signal_hook = std::move(also);
  catch_signals();
  if (!g_stop_waiting) return;
  g_stop_waiting = false;
  post(win_msg::WM_CLOSE);
  if (g_signal_hook) g_signal_hook();
}

void main_loop::detach_signal_handlers() {
  std::lock_guard<std::mutex> lock(g_signal_mutex);
  g_signal_target = nullptr;
  g_signal_hook = nullptr;
}

void main_loop::remove_signal_handlers() {
  std::thread watcher;
  {
    std::lock_guard<std::mutex> lock(g_signal_mutex);
    if (!g_signals_installed) return;
    ::sigaction(SIGINT, &g_old_sigint, nullptr);
    ::sigaction(SIGTERM, &g_old_sigterm, nullptr);
    ::sigaction(SIGHUP, &g_old_sighup, nullptr);
    g_signal_target = nullptr;
    g_signal_hook = nullptr;
    g_signals_installed = false;
    watcher = std::move(g_signal_watcher);
  }
  const char byte = stop_byte;
  [[maybe_unused]] const auto written = ::write(g_signal_pipe[1], &byte, 1);
  watcher.join();
  // A stop the watcher read last belongs to the run that is over.
  std::lock_guard<std::mutex> lock(g_signal_mutex);
  g_stop_waiting = false;
}

}  // namespace pelmo::platform
