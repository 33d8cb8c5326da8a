/*
 * Runs each job on a new thread that sets a shared atomic flag when the job ends; each call to run
 * first joins and drops flagged threads, and join waits for all the rest.
 */
#include "app/background_jobs.hpp"

#include <exception>
#include <utility>

void background_jobs::run(std::function<void()> job) {
  // Threads of finished jobs are let go here, so they do not pile up.
  for (auto it = m_threads.begin(); it != m_threads.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = m_threads.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([job = std::move(job), done, log = m_log] {
    try {
      job();
    } catch (const std::exception& e) {
      if (log) log->error("background job failed: {}", e.what());
    }
    // Set after the catch as well, so a job that throws still counts as done and the next run
    // reaps its thread.
    done->store(true);
  });
  m_threads.push_back({std::move(thread), std::move(done)});
}

void background_jobs::join() {
  for (auto& t : m_threads)
    if (t.thread.joinable()) t.thread.join();
  m_threads.clear();
}
