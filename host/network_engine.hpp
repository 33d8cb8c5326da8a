#pragma once
// The torrent engine on a network context we own: one thread runs the io_context
// (the engine's network thread; other components post their timers and requests to
// it too) and the session lives on it. Built and destroyed on the main thread.
//
// Destruction aborts the session and waits for the network thread to finish the
// engine's stop (closing peers, the trackers' "stopped" announces), at most
// `stop_deadline`. Then, in this order, so that nothing touches what has gone:
// - when the deadline passed, the context is stopped and the network thread
//   joined: no handler runs from then on;
// - the disk I/O's threads, the only others that post into the context, are
//   joined (an abort of the disk I/O always waits for them; the engine's own would
//   leave them to end on their own, after the disk I/O and the context were gone);
// - what the deadline left queued (handlers and pending operations holding the
//   engine's peers and trackers, whose destructors write into the session) is
//   destroyed while the session still exists;
// - the session goes, then the context.
// Components that post into the context from other threads are gone before the
// engine (they are built after it). An exception that escapes a handler on the
// network thread goes to `on_exception` (on that thread) and the loop goes on.
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <libtorrent/disk_interface.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>

namespace pelmo::host {

class network_engine {
 public:
  using exception_handler = std::function<void(const std::exception* e)>;
  static constexpr std::chrono::milliseconds default_stop_deadline{10000};
  // `stop_deadline`: how long the engine's stop may take (tests shorten it). The
  // session's disk I/O is `params`' (the engine's default when none), wrapped.
  network_engine(lt::session_params params, exception_handler on_exception,
                 std::chrono::milliseconds stop_deadline = default_stop_deadline);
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
  std::chrono::milliseconds m_stop_deadline;
  std::thread m_thread;
  // The session's disk I/O, made by the session's construction and kept until its
  // destruction (after m_session's, by `proxy`).
  lt::disk_interface* m_disk = nullptr;
  std::unique_ptr<lt::session> m_session;
};

}  // namespace pelmo::host
