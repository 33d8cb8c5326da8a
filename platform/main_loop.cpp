/*
 * Implements the main thread's message loop and the process-wide stop-signal watch. Posts and
 * sends share one deque under m_mutex, and run() pulls from it through next_message, which falls
 * back to the earliest due timer. A sender waits on m_send_done until its pending_send is done. A
 * watcher thread reads stop signals from a signalfd under g_stop_mutex and turns each batch into a
 * WM_CLOSE post plus the hook; the same mutex lets unless_stopping order short starts against
 * stops. The destructor removes the handlers only for the loop that is the current signal target.
 */
#include "platform/main_loop.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace pelmo::platform {

// Shared by the sender and the loop: queued until next_message takes it, running while the
// procedure runs, done once the result is stored, or abandoned when the sender gave up, so a late
// result is never written.
struct main_loop::pending_send {
  enum class state { queued, running, done, abandoned };
  state current = state::queued;
  std::intptr_t result = 0;
};

namespace {

// One set serves both the thread mask and the signalfd, so the two always cover the same signals.
sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : main_loop::stop_signals) sigaddset(&set, sig);
  return set;
}

// Guards everything below. The watcher takes signals from the signalfd only
// while holding it, so a stop signal is always either still pending or marked:
// unless_stopping() sees one or the other.
std::mutex g_stop_mutex;
bool g_stop_began = false;
main_loop* g_signal_target = nullptr;
std::function<void()> g_signal_hook;
int g_signal_fd = -1;
int g_wake_fd = -1;  // an eventfd that ends the watcher
std::thread g_signal_watcher;

// With g_stop_mutex held. Takes every pending stop signal; true when there was
// one (the stop is then marked).
bool take_stop_signals(int fd) {
  // The descriptor is nonblocking, so reading goes on until read fails; several signals in one
  // batch count as a single stop.
  bool taken = false;
  signalfd_siginfo info;
  while (::read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) taken = true;
  if (taken) g_stop_began = true;
  return taken;
}

// Covers signals sent but not yet read from the signalfd; a failing sigpending counts as no stop.
bool stop_signal_pending() {
  sigset_t pending;
  sigemptyset(&pending);
  if (::sigpending(&pending) != 0) return false;
  for (int sig : main_loop::stop_signals)
    if (sigismember(&pending, sig) == 1) return true;
  return false;
}

// With g_stop_mutex held. Without a loop (the shutdown began) the stop is dropped.
void deliver_stop() {
  if (g_signal_target != nullptr) g_signal_target->post(win_msg::WM_CLOSE);
  // The hook runs under g_stop_mutex after the post, so a concurrent unless_stopping waits until
  // it returns.
  if (g_signal_hook) g_signal_hook();
}

void watch_stop_signals(int signal_fd, int wake_fd) {
  for (;;) {
    pollfd fds[2] = {{signal_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    // Waits with no time-out; EINTR retries, and any other poll error ends the watcher.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake descriptor wins even when a signal is readable at the same time;
    // remove_signal_handlers then takes and drops that signal.
    if (fds[1].revents != 0) return;
    std::lock_guard<std::mutex> lock(g_stop_mutex);
    if (take_stop_signals(signal_fd)) deliver_stop();
  }
}

// Going through intptr_t keeps negative codes: -1 becomes an all-ones wparam, and decode_exit_code
// turns it back into -1.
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
    std::lock_guard<std::mutex> lock(g_stop_mutex);
    is_signal_target = g_signal_target == this;
  }
  // Once this loop stops being the target, no stop can post to it after it is gone. Marking it
  // ended makes later posts, sends and run() return at once.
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
  // On the running loop's own thread, queuing would deadlock, because the loop cannot take the
  // message while this call waits. So the procedure is called directly, without the lock.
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
  // A zero interval would leave the timer due on every pass, so 1 ms is the floor; the first
  // WM_TIMER comes one interval after this call.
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
    // A loop that already ended, by an earlier run or by destruction, returns the stored code
    // without dispatching.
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
    // WM_QUIT never reaches the procedure; the guard finishes the loop with the decoded code.
    if (m.msg == win_msg::WM_QUIT) {
      guard.exit_code = decode_exit_code(m.wparam);
      return guard.exit_code;
    }
    // Called without the lock, so the procedure may post, send (run directly), set timers or quit.
    const std::intptr_t result = m_proc(m.msg, m.wparam, m.lparam);
    if (m.send) {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m.send->current == pending_send::state::running) {
        m.send->result = result;
        m.send->current = pending_send::state::done;
      }
      // The notify happens even when the sender abandoned the message, since other senders may be
      // waiting too.
      m_send_done.notify_all();
    }
  }
}

main_loop::message main_loop::next_message(std::unique_lock<std::mutex>& lock) {
  for (;;) {
    // Posted messages always come before timers, however overdue a timer is.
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
    // A linear scan of the map; on equal due times the lowest id wins, because only a strictly
    // earlier time replaces the pick.
    for (auto it = m_timers.begin(); it != m_timers.end(); ++it) {
      if (earliest == m_timers.end() || it->second.due < earliest->second.due) earliest = it;
    }
    if (earliest == m_timers.end()) {
      m_wake.wait(lock);
      continue;
    }
    const auto now = clock::now();
    if (earliest->second.due <= now) {
      // The next due time counts from now, not from the missed one, so a late timer does not fire
      // in bursts. With a 100 ms interval due at 1000, handled at 1250, the next due time is 1350.
      earliest->second.due = now + earliest->second.interval;
      return message{win_msg::WM_TIMER, earliest->first, 0, nullptr};
    }
    // A copy: the wait reads its deadline again after waking, when a kill_timer
    // on another thread may have erased the timer.
    const clock::time_point due = earliest->second.due;
    // A post or a timer change wakes the wait early, and the loop then scans again.
    m_wake.wait_until(lock, due);
  }
}

void main_loop::quit(int exit_code) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_ended) return;
  // Queued behind what is already waiting, so earlier messages are still dispatched.
  m_queue.push_back({win_msg::WM_QUIT, encode_exit_code(exit_code), 0, nullptr});
  m_wake.notify_one();
}

void main_loop::finish(int exit_code) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_ended = true;
  m_running = false;
  m_exit_code = exit_code;
  // Queued messages are dropped; their senders see m_ended and return empty.
  m_queue.clear();
  m_timers.clear();
  m_send_done.notify_all();
}

bool main_loop::ended() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_ended;
}

void main_loop::hold_stop_signals() {
  const sigset_t set = stop_signal_set();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::lock_guard<std::mutex> lock(g_stop_mutex);
  // Each run starts with no stop taken, even after an earlier detach.
  g_stop_began = false;
}

void main_loop::install_signal_handlers(std::function<void()> also) {
  const sigset_t set = stop_signal_set();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::lock_guard<std::mutex> lock(g_stop_mutex);
  g_signal_target = this;
  g_signal_hook = std::move(also);
  // A second call only retargets the loop and the hook; the descriptors and the watcher stay.
  if (g_signal_fd >= 0) return;
  g_signal_fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (g_signal_fd < 0) throw std::system_error(errno, std::system_category(), "signalfd");
  g_wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (g_wake_fd < 0) {
    const int error = errno;
    ::close(g_signal_fd);
    g_signal_fd = -1;
    throw std::system_error(error, std::system_category(), "eventfd");
  }
  // A stop that came before anyone listened, here on this thread: it may also be
  // pending for this thread alone, which the watcher's signalfd would not see.
  if (take_stop_signals(g_signal_fd)) deliver_stop();
  g_signal_watcher = std::thread(watch_stop_signals, g_signal_fd, g_wake_fd);
}

void main_loop::detach_signal_handlers() {
  std::lock_guard<std::mutex> lock(g_stop_mutex);
  // The watcher keeps taking signals, and deliver_stop then finds no target or hook and drops
  // them.
  g_stop_began = true;
  g_signal_target = nullptr;
  g_signal_hook = nullptr;
}

void main_loop::remove_signal_handlers() {
  std::thread watcher;
  {
    std::lock_guard<std::mutex> lock(g_stop_mutex);
    g_signal_target = nullptr;
    g_signal_hook = nullptr;
    // Without a watcher, clearing the target and hook is all there is to do.
    if (g_signal_fd < 0) return;
    watcher = std::move(g_signal_watcher);
  }
  const std::uint64_t one = 1;
  // The join happens outside g_stop_mutex, because the watcher may be waiting for that mutex to
  // deliver a stop.
  [[maybe_unused]] const auto written = ::write(g_wake_fd, &one, sizeof one);
  watcher.join();
  std::lock_guard<std::mutex> lock(g_stop_mutex);
  // A stop that came meanwhile belongs to the run that is over.
  take_stop_signals(g_signal_fd);
  ::close(g_signal_fd);
  ::close(g_wake_fd);
  g_signal_fd = g_wake_fd = -1;
}

bool main_loop::unless_stopping(const std::function<void()>& start) {
  std::lock_guard<std::mutex> lock(g_stop_mutex);
  // A pending but unread signal also refuses, which covers the gap before the watcher reads it.
  if (g_stop_began || stop_signal_pending()) return false;
  start();
  return true;
}

bool main_loop::stop_began() {
  std::lock_guard<std::mutex> lock(g_stop_mutex);
  return g_stop_began || stop_signal_pending();
}

pelmo::session::owned_fd main_loop::stop_signal_descriptor() {
  const sigset_t set = stop_signal_set();
  // Every call makes a new descriptor that is never read from here, so signals stay for the
  // watcher. A failing signalfd yields an owned_fd holding -1.
  return pelmo::session::owned_fd(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
}

}  // namespace pelmo::platform
