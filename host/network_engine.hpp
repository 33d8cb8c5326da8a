#pragma once
// The torrent engine on a network context we own: one thread runs the io_context
// (the engine's network thread; other components post their timers and requests to
// it too) and the session lives on it. Built and destroyed on the main thread.
//
// Destruction aborts the session and waits for the network thread to finish the
// engine's stop (closing peers, the trackers' "stopped" announces), at most
// `stop_deadline`. Within it, the engine goes in the order it needs on a context of
// ours: the disk I/O's threads end with its abort (always waited for: the engine's
// own would leave them running after the disk I/O went), the network thread runs
// out of work, then the session goes, then the context.
// When the deadline passes the stop is cut short, and nothing of the engine is torn
// down, as its teardown assumes a stop that ended: the context is stopped and the
// network thread joined (no handler runs from then on), the disk threads are
// joined (the only others that post into the context), what is still queued is
// destroyed while the session exists (handlers holding its peers and trackers),
// and the session and the context are kept, inert, until the process ends. Such a
// stop is logged at warning level with what the engine still had open (its peer
// connections, its disk writes), from its own gauges once its threads have ended.
// Components that post into the context from other threads are gone before the
// engine (they are built after it). An exception that escapes a handler on the
// network thread goes to `on_exception` (on that thread) and the loop goes on.
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <thread>

#include <spdlog/logger.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <libtorrent/disk_interface.hpp>
#include <libtorrent/performance_counters.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>

namespace pelmo::host {

class network_engine {
 public:
  using exception_handler = std::function<void(const std::exception* e)>;
  static constexpr std::chrono::milliseconds default_stop_deadline{10000};
  // `stop_deadline`: how long the engine's stop may take (tests shorten it); `log`
  // tells a stop cut short. The session's disk I/O is `params`' (the engine's
  // default when none), wrapped.
  network_engine(lt::session_params params, exception_handler on_exception,
                 std::shared_ptr<spdlog::logger> log,
                 std::chrono::milliseconds stop_deadline = default_stop_deadline);
  ~network_engine();
  network_engine(const network_engine&) = delete;
  network_engine& operator=(const network_engine&) = delete;

  lt::session& session() { return *m_session; }
  boost::asio::io_context& context() { return *m_context; }

 private:
  // The context, with the step of its destruction that drops every queued handler
  // and pending operation in reach (and ends the threads of its services).
  class engine_context : public boost::asio::io_context {
   public:
    using boost::asio::execution_context::shutdown;
  };

  void run();
  static void keep_until_exit(lt::session_proxy proxy, std::unique_ptr<engine_context> context);
  // Kept with the session past the end when its stop is cut short.
  std::unique_ptr<engine_context> m_context = std::make_unique<engine_context>();
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
  exception_handler m_on_exception;
  std::shared_ptr<spdlog::logger> m_log;
  std::chrono::milliseconds m_stop_deadline;
  std::thread m_thread;
  // The session's disk I/O, made by the session's construction; it lives as long as
  // the session (after m_session, through the proxy of its abort).
  lt::disk_interface* m_disk = nullptr;
  // The session's gauges, made with it and kept as long (read after a cut-short stop).
  const lt::counters* m_counters = nullptr;
  std::unique_ptr<lt::session> m_session;
};

}  // namespace pelmo::host
