#pragma once
// A job run by a worker thread of its own: once started, the worker calls
// check() about once a second, under the owner's (recursive) mutex, until stop().
// The owner must stop the job before destroying it. start()/stop() may be called
// from any thread except the worker itself.
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace libtorrent {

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
  };
  static std::shared_ptr<logger> default_logger();

  periodic_operation(boost::asio::io_context& ioc, std::shared_ptr<std::recursive_mutex> mutex);
  virtual ~periodic_operation();
  periodic_operation(const periodic_operation&) = delete;
  periodic_operation& operator=(const periodic_operation&) = delete;

  virtual std::chrono::nanoseconds interval() const { return std::chrono::seconds(1); }
  // The job's work, called once per pass with the owner's mutex held.
  virtual void check() = 0;

  void set_logger(std::shared_ptr<logger> l);
  // 0 started, 1 already running (nothing done), 2 thread creation failed.
  int start();
  // 0 stopped and joined, 1 was not running, 2 running but no thread object.
  int stop();
  thread_status status() const;

  static const char* status_word(int status);

 protected:
  std::shared_ptr<std::recursive_mutex> m_mutex;

 private:
  void worker_loop();
  void set_status(thread_status s);  // caller holds m_mutex
  void log_operation(const char* what);

  std::shared_ptr<logger> m_logger;
  boost::asio::steady_timer m_timer;
  std::unique_ptr<std::thread> m_thread;
  thread_status m_status = initialized;
};

}  // namespace libtorrent
