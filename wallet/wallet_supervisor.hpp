#pragma once
// The wallet process as the bridge supervises it: starts it, watches its end and
// its first lines of output, kills it on request after a delay, and reports its
// end (with the port a wallet that was already running printed) through one
// handler. It knows nothing of the link or of restarts: the bridge decides those.
//
// Threads: made on any thread; every call and handler on the thread that runs the
// network context. Handlers hold the supervisor weakly and do nothing once it is
// closed or gone; close() leaves the process running.
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <spdlog/logger.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace pelmo::wallet {

// The supervised process's life.
enum class wallet_process_state {
  none,                    // nothing started yet
  running,                 // started; its output is read
  running_without_output,  // started; it closed its output
  ending,                  // ended; its last output is read, for a second at most
  ended,                   // ended and reported; a new start may follow
  closed,                  // close() ran: nothing is watched or reported any more
};

// What moves the supervised process from one state to the next.
enum class wallet_process_event {
  spawned,          // a new process started (an older one is no longer watched)
  output_closed,    // its output reached its end or failed
  exited,           // its end was seen
  output_deadline,  // the wait for the last output of an ended process is over
  close,            // close()
};

// The state `event` moves the process to from `state`; none when the event does
// nothing there. Entering `ended` is when the end is reported.
std::optional<wallet_process_state> next_wallet_process_state(wallet_process_state state,
                                                              wallet_process_event event);

class wallet_supervisor : public std::enable_shared_from_this<wallet_supervisor> {
 public:
  // Exit code (or 128 + the signal), the wait's error, and the port on the first
  // line of a wallet that ended as already running (0: none).
  using exit_handler = std::function<void(std::uint32_t code, const boost::system::error_code& ec,
                                          std::uint16_t running_port)>;

  // Every delay is divided by `time_scale` (tests); `log` may be empty.
  wallet_supervisor(boost::asio::io_context& ctx, std::string start_folder,
                    std::vector<std::string> args, int time_scale,
                    std::shared_ptr<spdlog::logger> log, exit_handler on_exit);
  wallet_supervisor(const wallet_supervisor&) = delete;
  wallet_supervisor& operator=(const wallet_supervisor&) = delete;

  // Checks `program` and starts it with `port` before the arguments, in the start
  // folder, and watches it; the error when it could not be started.
  std::error_code start(const std::string& program, std::uint16_t port);
  // Whether the process last started still runs.
  bool running() const;
  // The process last started; -1 before the first.
  pid_t pid() const { return m_pid; }
  // Kills the running process after `delay` (nominal, before the time scale),
  // replacing an earlier request; nothing when it has ended by then.
  void kill_after(std::chrono::nanoseconds delay);
  void cancel_kill();
  // Stops watching for the process's end (its end is not reported).
  void cancel_wait();
  // Stops everything; the process, when running, is left to itself.
  void close();
  wallet_process_state state() const { return m_state; }

 private:
  // Moves the state by `event`; false when the event does nothing there.
  bool move(wallet_process_event event);
  void watch(pid_t pid, int pidfd, int stdout_fd);
  void read_output();
  void on_ended(const boost::system::error_code& e);
  void report();
  void close_descriptors();
  std::chrono::steady_clock::duration real(std::chrono::nanoseconds nominal) const;
  template <typename... Args>
  void log(const char* fmt, Args&&... a);

  boost::asio::io_context& m_ctx;
  const std::string m_start_folder;             // absolute
  const std::vector<std::string> m_args;        // after the port
  const int m_time_scale;                       // at least 1
  const std::shared_ptr<spdlog::logger> m_log;  // may be empty
  exit_handler m_on_exit;                       // cleared by close()
  wallet_process_state m_state = wallet_process_state::none;
  pid_t m_pid = -1;  // the process last started
  // Readable once the process has ended; open while it is watched.
  boost::asio::posix::stream_descriptor m_wait;
  boost::asio::posix::stream_descriptor m_output;  // its standard output; open while read
  std::array<char, 256> m_chunk{};                 // the output read last
  std::string m_output_text;                       // the first bytes of its output
  // The end seen while the output was still open, reported once it closes.
  std::uint32_t m_exit_code = 0;
  boost::system::error_code m_exit_error;
  boost::asio::steady_timer m_output_timer;  // the wait for the last output
  boost::asio::steady_timer m_kill_timer;    // kill_after()
};

}  // namespace pelmo::wallet
