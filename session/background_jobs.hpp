#pragma once
// Runs jobs that may block for a while (adding a torrent by URL fetches it, a
// question waits for the user) each on a thread of its own, so that the caller
// (the main thread, the network thread) never waits for them, and owns those
// threads: none outlives the runner.
//
// Threads: run() and stopping() from any thread, also from a job; join() and the
// destructor on the owner's thread, never from a job. An exception leaving a job
// is logged there. join(), also run by the destructor, tells the jobs to stop (a
// job that waits long asks stopping() and gives up) and waits for every one: the
// owner calls it before what the jobs use goes away. A job run while the runner
// joins is run and waited for like the others.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <spdlog/logger.h>

namespace pelmo::session {

class background_jobs {
 public:
  explicit background_jobs(std::shared_ptr<spdlog::logger> log) : m_log(std::move(log)) {}
  ~background_jobs() { join(); }
  background_jobs(const background_jobs&) = delete;
  background_jobs& operator=(const background_jobs&) = delete;

  void run(std::function<void()> job);
  void join();
  // Waits up to `pause`; true once join() has begun (the job should end).
  bool stopping(std::chrono::milliseconds pause = std::chrono::milliseconds(0));

 private:
  struct job_thread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  std::shared_ptr<spdlog::logger> m_log;
  std::mutex m_mutex;
  std::condition_variable m_stop;
  bool m_stopping = false;            // guarded by m_mutex
  std::vector<job_thread> m_threads;  // guarded by m_mutex
};

}  // namespace pelmo::session
