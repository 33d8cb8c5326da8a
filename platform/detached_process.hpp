#pragma once
// Starting helper programs (the browser opener, a restarted pelmo) detached from
// us: a session of their own, with our standard descriptors and the start
// session/program_spawn gives every program (default signal dispositions, nothing
// blocked, none of our other descriptors, an argv and never a shell).
// Thread-safe.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <spdlog/logger.h>

namespace pelmo::platform {

// argv[0] is the program; with `search_path` it is looked up in PATH. Returns the
// child's pid, or -1 with `ec` set.
pid_t spawn_detached(const std::vector<std::string>& argv, bool search_path, std::error_code& ec);

// Waits for `pid` on a background thread, so a child nobody waits for leaves no
// zombie.
void reap_in_background(pid_t pid);

// Waits for started helpers' exit statuses on background threads, so that no
// caller (the main loop, the network thread) waits for them. `done` gets the exit
// code on that thread (-1 for a helper killed by a signal). A helper still running
// after `patience` has become the program it opened (xdg-open executing the
// browser): it counts as a success (0) and is reaped in the background. An
// exception leaving `done` ends there and goes to the logger (when one is set).
// The destructor stops waiting without calling `done` again and joins the threads.
class exit_watcher {
 public:
  explicit exit_watcher(std::chrono::milliseconds patience = std::chrono::seconds(10));
  ~exit_watcher();
  exit_watcher(const exit_watcher&) = delete;
  exit_watcher& operator=(const exit_watcher&) = delete;

  void watch(pid_t pid, std::function<void(int exit_code)> done);
  void set_logger(std::shared_ptr<spdlog::logger> log);

 private:
  struct waiter {
    std::thread thread;
    bool finished = false;  // guarded by m_mutex
  };
  void wait_for(pid_t pid, const std::function<void(int)>& done, waiter& self);
  void report(const char* what);

  const std::chrono::milliseconds m_patience;
  std::mutex m_mutex;
  std::condition_variable m_stop;
  bool m_stopping = false;
  std::list<waiter> m_waiters;
  std::shared_ptr<spdlog::logger> m_log;  // guarded by m_mutex
};

}  // namespace pelmo::platform
