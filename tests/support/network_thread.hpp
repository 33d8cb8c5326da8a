#pragma once
// An io_context run by a thread of its own, as the host runs the engine's network
// context. Destruction stops the context, joins the thread and then destroys what
// is still pending. Built and destroyed on the test's thread.
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

class network_thread {
 public:
  network_thread()
      : m_work(boost::asio::make_work_guard(m_context)), m_thread([this] { m_context.run(); }) {}
  ~network_thread() {
    m_work.reset();
    m_context.stop();
    m_thread.join();
  }
  network_thread(const network_thread&) = delete;
  network_thread& operator=(const network_thread&) = delete;

  boost::asio::io_context& context() { return m_context; }

  // Returns once the context has run every handler posted before the call, then
  // every timer due within `after` from now and what those handlers posted: what
  // was meant to happen by then has happened (or never will).
  void settle(std::chrono::milliseconds after = {}) {
    std::promise<void> done;
    boost::asio::steady_timer timer(m_context);
    boost::asio::post(m_context, [&] {
      timer.expires_after(after);
      timer.async_wait([&](const boost::system::error_code&) {
        boost::asio::post(m_context, [&] { done.set_value(); });
      });
    });
    done.get_future().wait();
  }

 private:
  boost::asio::io_context m_context;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
  std::thread m_thread;
};
