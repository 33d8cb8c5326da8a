#include "session/periodic_operation.hpp"

#include <exception>
#include <string>

namespace pelmo::session {

std::shared_ptr<periodic_operation::logger> periodic_operation::default_logger() {
  static const std::shared_ptr<logger> instance = std::make_shared<logger>();
  return instance;
}

// Create the discarding logger at static initialisation, before any job exists.
namespace {
const auto g_default_logger = periodic_operation::default_logger();
}

periodic_operation::periodic_operation(std::shared_ptr<std::recursive_mutex> mutex)
    : m_mutex(std::move(mutex)), m_logger(default_logger()) {
  log_status();
}

periodic_operation::~periodic_operation() {
  // Last guard for an owner that did not stop the job: never leave a joinable worker.
  if (m_thread) {
    try {
      stop();
    } catch (const std::exception& e) {
      m_logger->log(std::string("Can't stop periodic operation thread: ") + e.what());
    }
    if (m_thread && m_thread->joinable() && m_thread->get_id() != std::this_thread::get_id()) {
      m_thread->join();
    }
  }
}

const char* periodic_operation::status_word(int status) {
  switch (status) {
    case initialized:
      return "initialized";
    case started:
      return "started";
    case running:
      return "running";
    case halting:
      return "halting";
    case exiting:
      return "exiting";
    case stopped:
      return "stopped";
    default:
      return "unknown";
  }
}

void periodic_operation::set_logger(std::shared_ptr<logger> l) { m_logger = std::move(l); }

periodic_operation::thread_status periodic_operation::status() const {
  std::lock_guard<std::recursive_mutex> lock(*m_mutex);
  return m_status;
}

periodic_operation::start_result periodic_operation::start() {
  std::lock_guard<std::recursive_mutex> lock(*m_mutex);
  if (m_status == running || m_thread) return start_result::already_running;
  {
    std::lock_guard<std::mutex> timer_lock(m_timer_mutex);
    m_wait_ended = false;
  }
  try {
    m_thread = std::make_unique<std::thread>(&periodic_operation::worker_loop, this);
  } catch (const std::exception& e) {
    m_logger->log(std::string("Can't start periodic operation thread:  ") + e.what());
    return start_result::thread_failed;
  }
  set_status(started);
  return start_result::started;
}

periodic_operation::stop_result periodic_operation::stop() {
  std::unique_lock<std::recursive_mutex> lock(*m_mutex);
  // A worker that exists but has not taken the mutex yet is stopped as well: it
  // sees "halting" first and ends without a pass.
  const bool not_yet_running = m_status == started && m_thread;
  if (m_status != running && !not_yet_running) {
    log_status();
    return stop_result::not_running;
  }
  set_status(halting);
  const std::size_t cancelled = rearm_timer();
  {
    // A worker asleep between passes wakes now rather than at its expiry: a stop
    // must not hold the program's exit for an interval.
    std::lock_guard<std::mutex> timer_lock(m_timer_mutex);
    m_wait_ended = true;
  }
  m_timer_cv.notify_all();
  if (!m_thread) {
    log_status();
    return stop_result::no_thread;
  }
  // Said before the worker can take the mutex again: its "exiting" comes after.
  m_logger->log("Waiting for operator thread to stop (" + std::to_string(cancelled) + " canceled)");
  lock.unlock();
  m_thread->join();  // throws std::system_error when called from the worker itself
  lock.lock();
  set_status(stopped);
  m_thread.reset();
  return stop_result::stopped;
}

void periodic_operation::worker_loop() {
  std::unique_lock<std::recursive_mutex> lock(*m_mutex);
  if (m_status != halting) set_status(running);
  while (m_status == running) {
    log_operation("Assessing");
    log_operation("Start checking");
    // A failing pass must not end the process; the next pass may succeed.
    try {
      check();
    } catch (const std::exception& e) {
      m_logger->log(std::string("check failed: ") + e.what());
    } catch (...) {
      m_logger->log("check failed: unknown exception");
    }
    log_operation("End checking");
    if (m_status != running) {
      log_operation("Exiting");
      break;
    }
    rearm_timer();
    lock.unlock();
    log_operation("Waiting");
    wait_for_timer();
    lock.lock();
  }
  set_status(exiting);
}

void periodic_operation::set_status(thread_status s) {
  m_status = s;
  log_status();
}

void periodic_operation::log_status() {
  m_logger->log(std::string("thread status: ") + status_word(m_status) + " (" +
                std::to_string(static_cast<int>(m_status)) + ")");
}

void periodic_operation::log_operation(const char* what) {
  m_logger->log(std::string("operation status: ") + what);
}

std::size_t periodic_operation::rearm_timer() {
  const auto next = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval());
  std::lock_guard<std::mutex> timer_lock(m_timer_mutex);
  m_next_pass = next;
  return 0;
}

void periodic_operation::wait_for_timer() {
  std::unique_lock<std::mutex> timer_lock(m_timer_mutex);
  while (!m_wait_ended && std::chrono::steady_clock::now() < m_next_pass)
    m_timer_cv.wait_until(timer_lock, m_next_pass);
}

}  // namespace pelmo::session
