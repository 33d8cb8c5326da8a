/*
 * Starts helper programs in a session of their own through session::spawn_program, and collects
 * their exit statuses away from the caller's thread. reap_in_background gives an unwatched child a
 * detached thread that blocks in waitpid. exit_watcher keeps one joinable thread per watched pid,
 * which polls until the child ends, patience runs out or the watcher stops. Waiters live in a
 * std::list, so each thread's reference to its own node survives the splices and the swap that
 * move nodes between lists.
 */
#include "platform/detached_process.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <exception>
#include <thread>

#include "session/program_spawn.hpp"

namespace pelmo::platform {

pid_t spawn_detached(const std::vector<std::string>& argv, bool search_path, std::error_code& ec) {
  pelmo::session::spawn_request request;
  request.argv = argv;
  request.search_path = search_path;
  request.group = pelmo::session::spawn_request::grouping::own_session;
  return pelmo::session::spawn_program(request, ec);
}

void reap_in_background(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    // EINTR retries the wait; any other failure, such as a child already reaped elsewhere, ends
    // the thread.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

exit_watcher::exit_watcher(std::chrono::milliseconds patience) : m_patience(patience) {}

exit_watcher::~exit_watcher() {
  std::list<waiter> waiters;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping = true;
    // The waiters are swapped out under the lock and joined without it, because each waiter takes
    // m_mutex before it ends.
    waiters.swap(m_waiters);
  }
  m_stop.notify_all();
  for (auto& w : waiters) w.thread.join();
}

void exit_watcher::watch(pid_t pid, std::function<void(int exit_code)> done) {
  std::list<waiter> finished;
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto it = m_waiters.begin(); it != m_waiters.end();) {
    auto next = std::next(it);
    // Only waiters that have set finished are joined here, so this join never waits for a child
    // that is still running.
    if (it->finished) finished.splice(finished.end(), m_waiters, it);
    it = next;
  }
  for (auto& w : finished) w.thread.join();
  // Once the destructor has begun, no new thread is started, but the child is still reaped.
  if (m_stopping) {
    reap_in_background(pid);
    return;
  }
  m_waiters.emplace_back();
  waiter& self = m_waiters.back();
  self.thread =
      std::thread([this, pid, done = std::move(done), &self] { wait_for(pid, done, self); });
}

void exit_watcher::set_logger(std::shared_ptr<spdlog::logger> log) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_log = std::move(log);
}

void exit_watcher::report(const char* what) {
  std::shared_ptr<spdlog::logger> log;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    log = m_log;
  }
  if (log) log->error("Exception in a helper's exit handler: {}", what);
}

void exit_watcher::wait_for(pid_t pid, const std::function<void(int)>& done, waiter& self) {
  // The loop polls every 20 ms, so the default 10 s patience allows about 500 checks; the wait on
  // m_stop ends early when the destructor notifies.
  const auto give_up = std::chrono::steady_clock::now() + m_patience;
  int code = 0;
  bool answered = false;
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) {
      code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      answered = true;
      break;
    }
    if (got < 0 && errno != EINTR) {
      answered = true;  // reaped elsewhere: nothing to say against it
      break;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_stopping || std::chrono::steady_clock::now() >= give_up) break;
    m_stop.wait_for(lock, std::chrono::milliseconds(20));
  }
  bool stopping;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    stopping = m_stopping;
  }
  // Not answered means the child was still running at the deadline or at stop: done gets 0, and
  // the child is reaped in the background.
  if (!answered) reap_in_background(pid);
  if (!stopping) {
    // Nothing may leave this thread.
    try {
      done(code);
    } catch (const std::exception& e) {
      report(e.what());
    } catch (...) {
      report("unknown exception");
    }
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  self.finished = true;
}

}  // namespace pelmo::platform
