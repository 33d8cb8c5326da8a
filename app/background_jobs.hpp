#pragma once
// Runs jobs that may block for a while (adding a torrent by URL fetches it,
// for up to its time-out) each on a thread of its own, so that the main thread
// keeps pumping the engine's alerts and taking hand-overs meanwhile.
//
// Threads: owned and called by the main thread; the jobs run concurrently on
// their threads. An exception leaving a job is logged there. join(), also run
// by the destructor, waits for every job: the owner calls it before what the
// jobs use goes away.
#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <spdlog/logger.h>

class background_jobs {
 public:
  explicit background_jobs(std::shared_ptr<spdlog::logger> log) : m_log(std::move(log)) {}
  ~background_jobs() { join(); }
  background_jobs(const background_jobs&) = delete;
  background_jobs& operator=(const background_jobs&) = delete;

  void run(std::function<void()> job);
  void join();

 private:
  struct job_thread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  std::shared_ptr<spdlog::logger> m_log;
  std::vector<job_thread> m_threads;
};
