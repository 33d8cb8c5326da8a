/*
 * Runs the notification command and the idle-time probe on background threads. The constructor
 * starts max_running balloon threads (at least one) and one idle thread, all sharing m_mutex, the
 * waiting queue and a cancel pipe. show() queues a balloon; a balloon thread takes it, runs
 * show_now and hands the outcome to the callback. idle_time() reads the last stored value and
 * wakes the probe. The destructor sets m_stopping, writes a byte to the cancel pipe for running
 * commands, joins every thread and then reports balloons still queued as closed.
 */
#include "platform/desktop_balloons.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/system_notifier.hpp"
#include "session/command_output.hpp"

namespace pelmo::platform {

namespace {

constexpr std::chrono::seconds idle_deadline(2);
constexpr std::chrono::seconds idle_pause(1);

// stat follows links, and access checks that the file may be executed.
bool executable_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

bool command_available(const std::string& command) {
  if (command.empty()) return false;
  // A name with a slash is a path, and PATH is not searched.
  if (command.find('/') != std::string::npos) return executable_file(command);
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "";
  std::size_t start = 0;
  // Using <= keeps a trailing colon's empty entry, which means the current folder: PATH
  // "/usr/bin:" tries /usr/bin/cmd and then ./cmd, and an unset PATH tries only ./cmd.
  while (start <= folders.size()) {
    const std::size_t end = std::min(folders.find(':', start), folders.size());
    const std::string folder = folders.substr(start, end - start);
    if (executable_file((folder.empty() ? "." : folder) + "/" + command)) return true;
    start = end + 1;
  }
  return false;
}

desktop_balloons::desktop_balloons(desktop_balloon_options options, outcome_fn outcome,
                                   std::shared_ptr<spdlog::logger> log)
    : m_options(std::move(options)), m_outcome(std::move(outcome)), m_log(std::move(log)) {
  // Without a pipe both ends are -1, and the destructor skips writing and closing them.
  if (::pipe2(m_cancel, O_CLOEXEC) != 0) m_cancel[0] = m_cancel[1] = -1;
  // A max_running of 0 still gives one balloon thread.
  for (std::size_t i = 0; i < std::max<std::size_t>(m_options.max_running, 1); ++i)
    m_threads.emplace_back([this] { run_balloons(); });
  m_threads.emplace_back([this] { run_idle_probe(); });
}

desktop_balloons::~desktop_balloons() {
  std::deque<balloon> left;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping = true;
    // Queued balloons are taken out under the lock and reported only after the threads are joined,
    // outside the lock.
    left.swap(m_waiting);
  }
  m_balloon_wake.notify_all();
  m_idle_wake.notify_all();
  // Running balloons end at once, as closed.
  if (m_cancel[1] >= 0) {
    const char byte = 'x';
    // One byte is written and never read, so the read end stays readable for every thread.
    [[maybe_unused]] const auto written = ::write(m_cancel[1], &byte, 1);
  }
  for (auto& thread : m_threads) thread.join();
  // The callback runs after the join, so no balloon thread is still calling it.
  for (const auto& b : left) m_outcome(b.identifier, balloon_outcome::closed);
  for (int fd : m_cancel)
    if (fd >= 0) ::close(fd);
}

bool desktop_balloons::available() {
  if (desktop_session_present() && command_available(m_options.command)) return true;
  std::lock_guard<std::mutex> lock(m_mutex);
  // The warning is logged only the first time; the session and command are still checked on every
  // call.
  if (!m_unavailable_said && m_log)
    m_log->warn("No desktop session to show notifications in (or no {}): they are only logged",
                m_options.command);
  m_unavailable_said = true;
  return false;
}

bool desktop_balloons::show(std::uint32_t identifier, const std::string& title,
                            const std::string& text) {
  if (!available()) return false;
  std::optional<balloon> dropped;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopping) return false;
    // A full queue drops its oldest balloon: with max_waiting 64, the 65th pushes out the first.
    if (m_waiting.size() >= m_options.max_waiting) {
      dropped = std::move(m_waiting.front());
      m_waiting.pop_front();
    }
    m_waiting.push_back({identifier, title, text});
  }
  m_balloon_wake.notify_one();
  // The dropped balloon's outcome is given after the lock is released, so the callback never runs
  // under m_mutex.
  if (dropped) {
    if (m_log)
      m_log->warn("Too many notifications waiting: notification {} dropped", dropped->identifier);
    m_outcome(dropped->identifier, balloon_outcome::closed);
  }
  return true;
}

std::optional<std::chrono::milliseconds> desktop_balloons::idle_time() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_idle_wanted = true;
  }
  m_idle_wake.notify_one();
  // The value may be stale; -1 means none is known yet or the last probe failed.
  const long long ms = m_idle_ms.load();
  if (ms < 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

void desktop_balloons::run_balloons() {
  for (;;) {
    balloon next;
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_balloon_wake.wait(lock, [this] { return m_stopping || !m_waiting.empty(); });
      // On stopping, queued balloons stay for the destructor to report.
      if (m_stopping) return;
      next = std::move(m_waiting.front());
      m_waiting.pop_front();
    }
    // Nothing may leave this thread.
    try {
      const balloon_outcome outcome = show_now(next);
      if (outcome == balloon_outcome::failed && m_log)
        m_log->warn("notification {} could not be shown", next.identifier);
      m_outcome(next.identifier, outcome);
    } catch (const std::exception& e) {
      if (m_log) m_log->error("notification {} - {}", next.identifier, e.what());
    }
  }
}

balloon_outcome desktop_balloons::show_now(const balloon& b) {
  // --wait keeps the command running until the balloon ends, -t gives shown_for in milliseconds
  // (10000 by default), and "--" keeps a title starting with '-' from being read as an option.
  const std::vector<std::string> argv{m_options.command,
                                      "--app-name=Pelmora",
                                      "--wait",
                                      "-A",
                                      "default=Open",
                                      "-t",
                                      std::to_string(m_options.shown_for.count()),
                                      "--",
                                      b.title,
                                      b.text};
  std::string output;
  bool timed_out = false;
  if (pelmo::session::run_command_output(argv, output, m_options.longest_run, m_cancel[0],
                                         &timed_out))
    return output.rfind("default", 0) == 0 ? balloon_outcome::clicked : balloon_outcome::closed;
  // Running past longest_run counts as closed; any other failure counts as failed.
  return timed_out ? balloon_outcome::closed : balloon_outcome::failed;
}

void desktop_balloons::run_idle_probe() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_idle_wake.wait(lock, [this] { return m_stopping || m_idle_wanted; });
      if (m_stopping) return;
      m_idle_wanted = false;
    }
    const char* display = std::getenv("DISPLAY");
    long long ms = -1;
    std::string output;
    // Without DISPLAY no probe runs and -1 is stored, so idle_time returns nullopt.
    if (display && *display &&
        pelmo::session::run_command_output({m_options.idle_command}, output, idle_deadline,
                                           m_cancel[0])) {
      char* end = nullptr;
      const unsigned long long value = std::strtoull(output.c_str(), &end, 10);
      // Output with no leading digits leaves -1.
      if (end != output.c_str()) ms = static_cast<long long>(value);
    }
    m_idle_ms.store(ms);
    // A burst of notifications asks once a second at most.
    std::unique_lock<std::mutex> lock(m_mutex);
    // Only stopping ends the pause early; requests made meanwhile keep m_idle_wanted set and are
    // served after it.
    if (m_idle_wake.wait_for(lock, idle_pause, [this] { return m_stopping; })) return;
  }
}

}  // namespace pelmo::platform
