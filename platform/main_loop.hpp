#pragma once
// The main thread's message loop, standing in for a window's message queue.
// Any thread may post(); run() dispatches on the thread that calls it (the main
// thread). Timers are keyed by id: setting an id again replaces its timer.
// SIGINT and SIGTERM post WM_CLOSE once install_signal_handlers() ran.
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
  // Ends run() after the messages already queued.
  void quit(int exit_code);
  bool ended() const;

  // SIGINT/SIGTERM post WM_CLOSE to this loop (one loop per process).
  void install_signal_handlers();
  static void remove_signal_handlers();

 private:
  // (queue, timers, condition variable: owned by main_loop.cpp's author)
};
