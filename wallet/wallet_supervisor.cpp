/*
 * Supervises one wallet process at a time. start() checks and spawns it, then watch() reads its
 * output into a short buffer and waits on its pidfd. Each completion moves the state through
 * next_wallet_process_state, and entering ended triggers report(), which calls the exit handler
 * once. Handlers capture the pid they were started for and a weak pointer, so completions left
 * over from an earlier process or a closed supervisor do nothing.
 */
#include "wallet/wallet_supervisor.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "wallet/wallet_alerts.hpp"
#include "wallet/wallet_process.hpp"

namespace pelmo::wallet {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

namespace {

// The first line of the process's output as a port, 0 when it is none.
std::uint16_t port_line(const std::string& out) {
  // Takes everything up to the first newline, or all of it when there is none. Example: "8080\nx"
  // gives 8080; "70000" fails the range check and "123456" the length check.
  const std::string line = out.substr(0, out.find('\n'));
  if (line.empty() || line.size() > 5) return 0;
  unsigned long port = 0;
  for (char c : line) {
    if (c < '0' || c > '9') return 0;
    port = port * 10 + static_cast<unsigned long>(c - '0');
  }
  return port > 0 && port <= 65535 ? static_cast<std::uint16_t>(port) : 0;
}

error_code make_error(const std::error_code& e) {
  return e ? error_code(e.value(), boost::system::generic_category()) : error_code();
}

}  // namespace

std::optional<wallet_process_state> next_wallet_process_state(wallet_process_state state,
                                                              wallet_process_event event) {
  using s = wallet_process_state;
  using e = wallet_process_event;
  // closed absorbs every event, so nothing after close() changes the state.
  if (state == s::closed) return std::nullopt;
  switch (event) {
    case e::close:
      return s::closed;
    // Accepted from any state but closed, including running, because watch() sends it for every
    // new process.
    case e::spawned:
      return s::running;
    // In ending the exit was already seen, so closing the output completes the end.
    case e::output_closed:
      if (state == s::running) return s::running_without_output;
      if (state == s::ending) return s::ended;
      return std::nullopt;
    // While the output is still open the report waits in ending; output_closed or the deadline
    // finishes it.
    case e::exited:
      if (state == s::running) return s::ending;
      if (state == s::running_without_output) return s::ended;
      return std::nullopt;
    case e::output_deadline:
      if (state == s::ending) return s::ended;
      return std::nullopt;
  }
  // Reached only by a value outside the listed events.
  return std::nullopt;
}

wallet_supervisor::wallet_supervisor(asio::io_context& ctx, std::string start_folder,
                                     std::vector<std::string> args, int time_scale,
                                     std::shared_ptr<spdlog::logger> log, exit_handler on_exit)
    : m_ctx(ctx),
      m_start_folder(std::move(start_folder)),
      m_args(std::move(args)),
      m_time_scale(time_scale < 1 ? 1 : time_scale),
      m_log(std::move(log)),
      m_on_exit(std::move(on_exit)),
      m_wait(ctx),
      m_output(ctx),
      m_output_timer(ctx),
      m_kill_timer(ctx) {}

template <typename... Args>
void wallet_supervisor::log(const char* fmt, Args&&... a) {
  if (m_log) m_log->info(fmt::runtime(fmt), std::forward<Args>(a)...);
}

std::chrono::steady_clock::duration wallet_supervisor::real(
    std::chrono::nanoseconds nominal) const {
  // Example: with time_scale 1000 a nominal second becomes one millisecond.
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(nominal / m_time_scale);
}

bool wallet_supervisor::move(wallet_process_event event) {
  const auto next = next_wallet_process_state(m_state, event);
  if (!next) return false;
  m_state = *next;
  return true;
}

std::error_code wallet_supervisor::start(const std::string& program, std::uint16_t port) {
  if (m_state == wallet_process_state::closed)
    return std::make_error_code(std::errc::operation_canceled);
  if (program.empty()) return std::make_error_code(std::errc::permission_denied);
  if (auto ec = check_executable(program)) return ec;
  // The port always comes first, ahead of the configured arguments.
  std::vector<std::string> argv{std::to_string(port)};
  argv.insert(argv.end(), m_args.begin(), m_args.end());
  spawned_process p;
  if (auto ec = spawn_process(program, argv, m_start_folder, p)) return ec;
  watch(p.pid, p.pidfd, p.stdout_fd);
  return {};
}

bool wallet_supervisor::running() const {
  return m_state == wallet_process_state::running ||
         m_state == wallet_process_state::running_without_output;
}

void wallet_supervisor::watch(pid_t pid, int pidfd, int stdout_fd) {
  // Cancels whatever is pending on the previous process; those completions then fail the pid check
  // below.
  close_descriptors();
  move(wallet_process_event::spawned);
  m_pid = pid;
  m_output_text.clear();
  m_wait.assign(pidfd);
  m_output.assign(stdout_fd);
  read_output();
  m_wait.async_wait(asio::posix::stream_descriptor::wait_read,
                    [w = weak_from_this(), watched = pid](const error_code& e) {
                      const auto s = w.lock();
                      if (!s || s->m_state == wallet_process_state::closed || watched != s->m_pid)
                        return;
                      s->on_ended(e);
                    });
}

void wallet_supervisor::read_output() {
  m_output.async_read_some(asio::buffer(m_chunk), [w = weak_from_this(), watched = m_pid](
                                                      const error_code& e, std::size_t n) {
    const auto s = w.lock();
    if (!s || s->m_state == wallet_process_state::closed || watched != s->m_pid) return;
    // Only about the first 64 bytes are kept, which is enough for the port line. A failed read
    // adds n bytes, usually zero.
    if (s->m_output_text.size() < 64) s->m_output_text.append(s->m_chunk.data(), n);
    if (!e) return s->read_output();
    // In running this only records the closed output; in ending it completes ended, and the end is
    // reported.
    if (s->move(wallet_process_event::output_closed) && s->m_state == wallet_process_state::ended)
      s->report();
  });
}

void wallet_supervisor::on_ended(const error_code& e) {
  // Cancelled by cancel_wait() or by closing the descriptors, which is not an end of the process.
  if (e == asio::error::operation_aborted) return;
  std::uint32_t code = 0;
  error_code ec = e;
  // The process is reaped only when the wait succeeded; otherwise the code stays 0 and the wait's
  // error is reported.
  if (!ec) ec = make_error(reap_process(m_pid, code));
  m_exit_code = code;
  m_exit_error = ec;
  if (!move(wallet_process_event::exited)) return;
  // The output had already closed, so nothing more can arrive and the end is reported at once.
  if (m_state == wallet_process_state::ended) return report();
  // The last line may still be in the pipe; a child that keeps it open must not
  // hold up the report for long.
  m_output_timer.expires_after(real(std::chrono::seconds(1)));
  m_output_timer.async_wait([w = weak_from_this(), watched = m_pid](const error_code& te) {
    const auto s = w.lock();
    // te is set when report() or close_descriptors() cancelled the timer.
    if (!s || te || watched != s->m_pid) return;
    if (s->move(wallet_process_event::output_deadline)) s->report();
  });
}

void wallet_supervisor::report() {
  m_output_timer.cancel();
  std::uint16_t port = 0;
  // Only a wallet that ended as already running is expected to print the port of the instance that
  // runs.
  if (m_exit_code == exit_already_running) port = port_line(m_output_text);
  // Closed before the handler runs, so a handler that calls start() finds nothing of the old
  // process still open.
  close_descriptors();
  if (m_on_exit) m_on_exit(m_exit_code, m_exit_error, port);
}

void wallet_supervisor::kill_after(std::chrono::nanoseconds delay) {
  m_kill_timer.expires_after(real(delay));
  m_kill_timer.async_wait([w = weak_from_this(), watched = m_pid](const error_code& e) {
    const auto s = w.lock();
    // Does nothing once the process has ended or a newer one replaced it.
    if (!s || e || watched != s->m_pid || !s->running()) return;
    s->log("Killing the wallet (pid {}): it runs without a link", s->m_pid);
    // Signalling through the pidfd cannot hit another process that reused the pid.
    if (::syscall(SYS_pidfd_send_signal, s->m_wait.native_handle(), SIGKILL, nullptr, 0) != 0)
      s->log("Can't kill the wallet (pid {}): {}", s->m_pid, errno);
  });
}

void wallet_supervisor::cancel_kill() { m_kill_timer.cancel(); }

void wallet_supervisor::cancel_wait() {
  error_code ignored;
  m_wait.cancel(ignored);
}

void wallet_supervisor::close() {
  move(wallet_process_event::close);
  // Cleared so that no completion still in flight can report after close().
  m_on_exit = nullptr;
  m_kill_timer.cancel();
  // Only the descriptors are closed; the process itself is not signalled.
  close_descriptors();
}

void wallet_supervisor::close_descriptors() {
  error_code ignored;
  m_wait.close(ignored);
  m_output.close(ignored);
  m_output_timer.cancel();
}

}  // namespace pelmo::wallet
