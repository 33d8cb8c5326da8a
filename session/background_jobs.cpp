/*
 * Keeps one thread per job in m_threads, each with a done flag the thread sets after its job ends.
 * run() lets go of finished threads before adding a new one. join() raises m_stopping, wakes any
 * waiter in stopping(), and joins threads until none are left.
 */
#include "session/background_jobs.hpp"

#include <exception>
#include <utility>

namespace pelmo::session {

void background_jobs::run(std::function<void()> job) {
  std::vector<job_thread> finished;
  std::lock_guard<std::mutex> lock(m_mutex);
  // Threads of finished jobs are let go here, so they do not pile up.
  for (auto it = m_threads.begin(); it != m_threads.end();) {
    if (it->done->load()) {
      finished.push_back(std::move(*it));
      it = m_threads.erase(it);
    } else {
      ++it;
    }
  }
  // These threads have already set done, so joining them waits only for their last step. This join
  // happens while the lock is held.
  for (auto& t : finished) t.thread.join();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([job = std::move(job), done, log = m_log] {
    // Nothing may leave the job's thread.
    try {
      job();
    } catch (const std::exception& e) {
      if (log) log->error("background job failed: {}", e.what());
    } catch (...) {
      if (log) log->error("background job failed: unknown exception");
    }
    done->store(true);
  });
  m_threads.push_back({std::move(thread), std::move(done)});
}

void background_jobs::join() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping = true;
  }
  m_stop.notify_all();
  for (;;) {
    std::vector<job_thread> threads;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_threads.empty()) {
        // Usable again after a join.
        m_stopping = false;
        return;
      }
      // Threads are joined outside the lock, so a running job can still call run() or stopping()
      // without blocking. Any thread it adds is joined on the next pass.
      threads.swap(m_threads);
    }
    for (auto& t : threads)
      if (t.thread.joinable()) t.thread.join();
  }
}

bool background_jobs::stopping(std::chrono::milliseconds pause) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // The predicate ends the wait early when join() begins and guards against spurious wakeups.
  if (pause.count() > 0 && !m_stopping) m_stop.wait_for(lock, pause, [this] { return m_stopping; });
  return m_stopping;
}

}  // namespace pelmo::session
