#include "platform/detached_process.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <exception>
#include <thread>

extern char** environ;

namespace pelmo::platform {

pid_t spawn_detached(const std::vector<std::string>& argv, bool search_path, std::error_code& ec) {
  ec.clear();
  if (argv.empty()) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return -1;
  }
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_init(&actions);
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  std::vector<std::string> args = argv;
  std::vector<char*> pointers;
  for (auto& a : args) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  pid_t pid = -1;
  const int rc =
      search_path
          ? ::posix_spawnp(&pid, args[0].c_str(), &actions, &attributes, pointers.data(), environ)
          : ::posix_spawn(&pid, args[0].c_str(), &actions, &attributes, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    ec = std::error_code(rc, std::generic_category());
    return -1;
  }
  return pid;
}

void reap_in_background(pid_t pid) {
  std::thread([pid] {
    int status = 0;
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
    if (it->finished) finished.splice(finished.end(), m_waiters, it);
    it = next;
  }
  for (auto& w : finished) w.thread.join();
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
