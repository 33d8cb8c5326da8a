#pragma once
// The torrent engine on a network context we own: one thread runs the io_context
// (the engine's network thread; other components post their timers and requests to
// it too) and the session lives on it. Built and destroyed on the main thread.
// Destruction aborts the session, lets the network thread finish its work (with a
// deadline) and joins it, in the order the engine needs for an external context:
// work the deadline cut short is dropped while the engine it points into still
// exists, and the engine goes before the context; nothing of either runs after.
// An exception that escapes a handler on the network thread goes to
// `on_exception` (on that thread) and the loop goes on.
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>

namespace pelmo::host {

class network_engine {
 public:
  using exception_handler = std::function<void(const std::exception* e)>;
  network_engine(lt::session_params params, exception_handler on_exception);
  ~network_engine();
  network_engine(const network_engine&) = delete;
  network_engine& operator=(const network_engine&) = delete;

  lt::session& session() { return *m_session; }
  boost::asio::io_context& context() { return m_context; }

 private:
  // The context, with the step of its destruction that drops every queued handler
  // and pending operation in reach: a stop cut short leaves handlers that hold the
  // engine's peers and trackers, whose destructors write into the session; they
  // must go before it does.
  class engine_context : public boost::asio::io_context {
   public:
    using boost::asio::execution_context::shutdown;
  };

  void run();
  engine_context m_context;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
  exception_handler m_on_exception;
  std::thread m_thread;
  std::unique_ptr<lt::session> m_session;
};

}  // namespace pelmo::host
