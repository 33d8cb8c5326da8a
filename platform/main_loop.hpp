#pragma once
// The main thread's message loop, standing in for a window's message queue.
// Owned by the main thread, which calls run(); any thread may post(), send(),
// set or kill timers and quit(). Posted messages keep their order per posting
// thread. WM_TIMER is delivered only when no posted message waits, earliest due
// first. Timers are keyed by id: setting an id again replaces its timer.
// The stop signals (stop_signals) post WM_CLOSE once install_signal_handlers()
// ran; a stop that came earlier (they are held from the program's first line, see
// hold_stop_signals) comes then. No thread may still be blocked in send() when the
// loop is destroyed.
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "session/owned_fd.hpp"
#include "session/thread_checker.hpp"

namespace pelmo::platform {

namespace win_msg {
constexpr std::uint32_t WM_DESTROY = 0x0002;
constexpr std::uint32_t WM_CLOSE = 0x0010;
constexpr std::uint32_t WM_QUIT = 0x0012;
constexpr std::uint32_t WM_COPYDATA = 0x004A;
constexpr std::uint32_t WM_TIMER = 0x0113;
constexpr std::uint32_t WM_APP = 0x8000;
}  // namespace win_msg

class main_loop {
 public:
  using clock = std::chrono::steady_clock;
  // The window procedure: (message, wparam, lparam) -> result.
  using window_proc = std::function<std::intptr_t(std::uint32_t, std::uintptr_t, std::intptr_t)>;

  explicit main_loop(window_proc proc);
  ~main_loop();

  // Queues a message; false once the loop has ended.
  bool post(std::uint32_t msg, std::uintptr_t wparam = 0, std::intptr_t lparam = 0);
  // Runs the message through the window procedure on the loop's thread and waits
  // for the result; called on the loop's thread it runs at once. Empty when the
  // loop ended or the time-out passed first.
  std::optional<std::intptr_t> send(std::uint32_t msg, std::uintptr_t wparam, std::intptr_t lparam,
                                    std::chrono::milliseconds timeout);

  // WM_TIMER with wparam = id every `interval`; the same id replaces the timer.
  void set_timer(std::uintptr_t id, std::chrono::milliseconds interval);
  void kill_timer(std::uintptr_t id);

  // Dispatches until quit(); returns the code given to quit().
  int run();
  // Ends run() after the messages already queued (a posted WM_QUIT does the same,
  // with wparam as the code).
  void quit(int exit_code);
  bool ended() const;

  // The stop signals, the one list of them. They are blocked in every thread from
  // the program's first line on (the program's entry holds them as it loads), so
  // that one arriving before anyone listens waits instead of ending the process;
  // once a loop is attached a watcher thread takes them from a signalfd. Children
  // get a clean mask (session/program_spawn).
  static constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

  // Blocks the stop signals in the calling thread and starts a run with no stop
  // taken. Call it on the main thread before any other thread exists: threads
  // inherit the mask, and one without it would die of the signal.
  static void hold_stop_signals();
  // Stop signals post WM_CLOSE to this loop (one loop per process), then call
  // `also` (when given) on the watcher's thread: work that holds the loop's
  // thread before run() learns of the stop there. It runs in the stop's order
  // with unless_stopping() (nothing starts after it); it must not block nor call
  // these signal functions. A stop that came before is taken here at once,
  // `also` then called on the caller's thread before this returns.
  void install_signal_handlers(std::function<void()> also = {});
  // The run's shutdown began: no loop gets the signals any more (its owner is
  // going), they are taken and dropped, and unless_stopping() refuses from now on.
  static void detach_signal_handlers();
  // The watcher is joined. The signals stay blocked: one that comes while the
  // process ends is left pending and ends nothing.
  static void remove_signal_handlers();
  // Runs `start` unless the run's stop began: a stop signal taken, or one sent
  // and not yet taken (pending), or the shutdown begun. A stop signal sent after
  // the check waits until `start` returned: what `start` does happened before the
  // stop, whatever the threads' timing. `start` must be short and must not call
  // these signal functions. True when it ran.
  static bool unless_stopping(const std::function<void()>& start);
  // Whether the run's stop began (as unless_stopping sees it).
  static bool stop_began();
  // A descriptor that is readable while a stop signal waits to be taken (it
  // takes none): a wait before any loop listens (the hand-over to a running
  // instance) polls it and ends at a stop. Invalid when it cannot be made.
  static pelmo::session::owned_fd stop_signal_descriptor();

 private:
  struct pending_send;
  struct message {
    std::uint32_t msg;
    std::uintptr_t wparam;
    std::intptr_t lparam;
    std::shared_ptr<pending_send> send;  // empty for posted messages
  };
  struct timer {
    std::chrono::milliseconds interval;
    clock::time_point due;
  };

  // Waits for the next posted message or, when none waits, the earliest due timer.
  message next_message(std::unique_lock<std::mutex>& lock);
  void finish(int exit_code);

  window_proc m_proc;
  mutable std::mutex m_mutex;
  std::condition_variable m_wake;       // the loop waits for messages and timers
  std::condition_variable m_send_done;  // senders wait for their results
  std::deque<message> m_queue;
  std::map<std::uintptr_t, timer> m_timers;
  std::thread::id m_loop_thread;
  pelmo::session::thread_checker m_owner_thread;  // binds in run()
  bool m_running = false;
  bool m_ended = false;
  int m_exit_code = 0;
};

}  // namespace pelmo::platform
