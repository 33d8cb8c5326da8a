#pragma once
// A job run by a worker thread of its own: once started, the worker calls
// check() once per interval() (a second unless the job says otherwise), under the
// owner's (recursive) mutex, until stop().
// The owner stops the job before destroying it (the destructor stops and joins a
// worker left behind, as a last guard). start()/stop() may be called from any
// thread except the worker itself; stop() not while holding the owner's mutex,
// since it joins the worker, which needs that mutex to finish its pass.
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace pelmo::session {

class periodic_operation {
 public:
  enum thread_status : int {
    initialized = 0,
    started = 1,
    running = 2,
    halting = 3,
    exiting = 4,
    stopped = 5,
  };

  // Receives the job's status lines; must be callable from several threads.
  class logger {
   public:
    virtual ~logger() = default;
    virtual void log(const std::string& line) {}
    // Something the user should hear of (a value that was not taken, say).
    virtual void warn(const std::string& line) { log(line); }
  };
  static std::shared_ptr<logger> default_logger();

  explicit periodic_operation(std::shared_ptr<std::recursive_mutex> mutex);
  periodic_operation(boost::asio::io_context&, std::shared_ptr<std::recursive_mutex> mutex)
      : periodic_operation(std::move(mutex)) {}
  virtual ~periodic_operation();
  periodic_operation(const periodic_operation&) = delete;
  periodic_operation& operator=(const periodic_operation&) = delete;

  virtual std::chrono::nanoseconds interval() const { return std::chrono::seconds(1); }
  // The job's work, called once per pass with the owner's mutex held.
  virtual void check() = 0;

  void set_logger(std::shared_ptr<logger> l);
  enum class start_result : int {
    started = 0,
    already_running = 1,  // nothing done
    thread_failed = 2,    // creating the worker thread failed
  };
  enum class stop_result : int {
    stopped = 0,  // stopped and joined
    not_running = 1,
    no_thread = 2,  // running but no thread object
  };

  start_result start();
  // A worker created but not yet running is told to end before its first pass
  // and joined (stopped).
  stop_result stop();
  thread_status status() const;

  static const char* status_word(int status);

 protected:
  std::shared_ptr<std::recursive_mutex> m_mutex;

 private:
  void worker_loop();
  void set_status(thread_status s);  // caller holds m_mutex
  void log_status();
  void log_operation(const char* what);
  // Moves the next pass to one interval from now; the number of cancelled waits
  // (none: the worker does not wait asynchronously; stop() wakes it itself).
  std::size_t rearm_timer();
  // Waits until the timer's expiry (read again after every wake) or a stop.
  void wait_for_timer();

  std::shared_ptr<logger> m_logger;
  // The worker reads the expiry while stop() moves it.
  std::mutex m_timer_mutex;
  std::condition_variable m_timer_cv;
  std::chrono::steady_clock::time_point m_next_pass;  // guarded by m_timer_mutex
  // Set by stop() to end the worker's wait at once; guarded by m_timer_mutex.
  bool m_wait_ended = false;
  std::unique_ptr<std::thread> m_thread;
  thread_status m_status = initialized;
};

}  // namespace pelmo::session
