#pragma once
// Balloons on the desktop: each one is a "notify-send --wait" run with a click
// action ("-A default=Open"), waited for on one of a few background threads, so
// that no caller (the main loop, web server workers, the network thread) waits
// for the desktop. How each balloon ended (clicked, closed or timed out, failed)
// is handed to the outcome callback on that background thread; the shell posts it
// to the main loop. The user's idle time ("xprintidle" under X) is asked on a
// thread of its own and remembered: idle_time() never waits.
//
// Every accepted balloon gets exactly one outcome, also when it waited too long
// (closed), was pushed out of a full queue (closed) or the object goes away
// (closed, before the destructor returns). Threads: any thread may call show()
// and idle_time(); the outcome callback must not call back into this object.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/logger.h>

namespace pelmo::platform {

enum class balloon_outcome { clicked, closed, failed };

struct desktop_balloon_options {
  std::string command = "notify-send";
  std::string idle_command = "xprintidle";
  // How long the desktop shows a balloon, and how long a run may last at most
  // before it counts as closed (a desktop that never answers).
  std::chrono::milliseconds shown_for = std::chrono::seconds(10);
  std::chrono::milliseconds longest_run = std::chrono::seconds(60);
  std::size_t max_running = 4;
  std::size_t max_waiting = 64;
};

class desktop_balloons {
 public:
  using outcome_fn = std::function<void(std::uint32_t identifier, balloon_outcome outcome)>;

  desktop_balloons(desktop_balloon_options options, outcome_fn outcome,
                   std::shared_ptr<spdlog::logger> log);
  ~desktop_balloons();
  desktop_balloons(const desktop_balloons&) = delete;
  desktop_balloons& operator=(const desktop_balloons&) = delete;

  // Queues the balloon; false (said once in the log) when there is no desktop
  // session or no command to show it with.
  bool show(std::uint32_t identifier, const std::string& title, const std::string& text);
  // Whether balloons can be shown here (a desktop session and the command).
  bool available();
  // The last idle time asked; nullopt while none is known. Asks again in the
  // background.
  std::optional<std::chrono::milliseconds> idle_time();

 private:
  struct balloon {
    std::uint32_t identifier;
    std::string title;
    std::string text;
  };
  void run_balloons();
  void run_idle_probe();
  balloon_outcome show_now(const balloon& b);

  const desktop_balloon_options m_options;
  const outcome_fn m_outcome;
  const std::shared_ptr<spdlog::logger> m_log;
  int m_cancel[2] = {-1, -1};  // readable once the object is going away
  std::mutex m_mutex;
  // Each kind of waiter has its own signal: a wake-up meant for a balloon thread
  // must never be taken by the idle probe, and the other way round.
  std::condition_variable m_balloon_wake;
  std::condition_variable m_idle_wake;
  std::deque<balloon> m_waiting;    // guarded by m_mutex
  bool m_stopping = false;          // guarded by m_mutex
  bool m_idle_wanted = false;       // guarded by m_mutex
  bool m_unavailable_said = false;  // guarded by m_mutex
  std::atomic<long long> m_idle_ms{-1};
  std::vector<std::thread> m_threads;
};

// Whether `command` names a program that can be started: a path to an
// executable file, or a name found in PATH.
bool command_available(const std::string& command);

}  // namespace pelmo::platform
