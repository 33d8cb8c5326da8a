/*
 * Installs handlers for fatal signals. Each handler writes a small report file into a folder
 * prepared at start and then re-raises the signal. The file also writes exception reports and
 * finds a logger for its own messages. start_crash_reporting copies the folder and release into
 * fixed buffers before any handler is installed, so the handler only reads them.
 * shutdown_crash_reporting clears just the flag that gates start and report_exception and leaves
 * the handlers installed. crash_report_logger caches the first logger it finds or makes.
 */
#include "app/crash_reporting.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include <spdlog/spdlog.h>

#include "session/data_paths.hpp"
#include "session/logger_registry.hpp"
#include "session/main_thread.hpp"
#include "session/system_info.hpp"
#include "session/thread_checker.hpp"
#include "session/utf_text.hpp"

namespace pelmo::app {

namespace {

// The deployment's project key and number; the stand-in sends nothing.
constexpr const char* build_dsn =
    "https://0f3c9a52d1e84b7a9c6e2d5f8a1b4c70@crash.pelmora.example/4104";

// With SA_RESETHAND each of these gets its default action back on first delivery, so a second
// fault inside the handler ends the process.
constexpr int fatal_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Makes a second start return true without work, and gates report_exception.
bool crash_reporting_initialized = false;
std::shared_ptr<spdlog::logger> cached_logger;

// Prepared at start for the handler, which may not allocate.
// Plain arrays: they stay valid while the process ends, after the statics with
// destructors have gone.
char report_folder[4096];
char report_release[256];
alignas(16) char alternate_stack[64 * 1024];
bool handlers_installed = false;

// Async-signal-safe helpers.
std::size_t append(char* out, std::size_t at, std::size_t cap, const char* text) {
  while (*text && at + 1 < cap) out[at++] = *text++;
  // Terminates the buffer even when the text was cut at the capacity. The returned index is where
  // the next append continues.
  out[at] = '\0';
  return at;
}

// Digits are produced lowest first and written back in reverse: 305 gives "503" in digits and
// "305" in out. The do-while makes zero print as "0".
std::size_t append_number(char* out, std::size_t at, std::size_t cap, unsigned long value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && n < 24);
  while (n > 0 && at + 1 < cap) out[at++] = digits[--n];
  out[at] = '\0';
  return at;
}

// Loops over partial writes and retries on EINTR. Any other error or a zero-byte write ends it
// silently, since the handler has nowhere to report it.
void write_all(int fd, const char* text, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, text, size);
    if (written <= 0) {
      if (written < 0 && errno == EINTR) continue;
      return;
    }
    text += written;
    size -= static_cast<std::size_t>(written);
  }
}

void on_fatal_signal(int signo, siginfo_t* info, void*) {
  // open, write and close may change errno, and it is restored before the signal is raised again.
  const int saved_errno = errno;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // The initialisation keeps the folder below 4032 bytes. That leaves room for "/crash-", two
  // numbers of at most 20 digits and ".report".
  char path[4200];
  std::size_t at = append(path, 0, sizeof path, report_folder);
  at = append(path, at, sizeof path, "/crash-");
  at = append_number(path, at, sizeof path, static_cast<unsigned long>(now.tv_sec));
  at = append(path, at, sizeof path, "-");
  at = append_number(path, at, sizeof path, static_cast<unsigned long>(::getpid()));
  append(path, at, sizeof path, ".report");
  // O_EXCL never overwrites an earlier report of the same second and process. Such a report is
  // skipped, and the signal is still raised.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    char text[1024];
    std::size_t n = append(text, 0, sizeof text, "release=");
    n = append(text, n, sizeof text, report_release);
    n = append(text, n, sizeof text, "\nsignal=");
    n = append_number(text, n, sizeof text, static_cast<unsigned long>(signo));
    n = append(text, n, sizeof text, "\ncode=");
    // si_code is written as unsigned, and a null info gives 0.
    n = append_number(text, n, sizeof text, static_cast<unsigned long>(info ? info->si_code : 0));
    n = append(text, n, sizeof text, "\naddress=");
    n = append_number(text, n, sizeof text,
                      info ? reinterpret_cast<unsigned long>(info->si_addr) : 0UL);
    n = append(text, n, sizeof text, "\ntime=");
    n = append_number(text, n, sizeof text, static_cast<unsigned long>(now.tv_sec));
    n = append(text, n, sizeof text, "\n");
    write_all(fd, text, n);
    ::fsync(fd);
    ::close(fd);
  }
  // The handler was reset on entry (SA_RESETHAND): the signal now ends the
  // process as it would have without us.
  errno = saved_errno;
  ::raise(signo);
}

// The kit's initialisation: 0 on success. The handlers, once installed, stay
// until the process ends: a crash while it ends (the engine's last work, a
// static's destructor) still leaves a report, and a start after a shutdown finds
// them in place.
int stand_in_init(const crash_report_options& options) {
  // Checked before the strcpy calls below so they fit, with 64 bytes left for the file name the
  // handler appends. The codes 1, 2 and 3 tell which step failed.
  if (options.database_path.size() + 64 >= sizeof report_folder ||
      options.release.size() >= sizeof report_release)
    return 1;
  std::error_code ec;
  std::filesystem::create_directories(options.database_path, ec);
  if (ec) return 2;
  ::chmod(options.database_path.c_str(), 0700);
  std::strcpy(report_folder, options.database_path.c_str());
  std::strcpy(report_release, options.release.c_str());
  // A second initialisation refreshes the folder and release but does not install again, so the
  // alternate stack stays the first caller's.
  if (handlers_installed) return 0;

  stack_t stack{};
  stack.ss_sp = alternate_stack;
  stack.ss_size = sizeof alternate_stack;
  if (::sigaltstack(&stack, nullptr) != 0) return 3;

  struct sigaction action {};
  action.sa_sigaction = on_fatal_signal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (const int signal : fatal_signals) ::sigaction(signal, &action, nullptr);
  handlers_installed = true;
  return 0;
}

}  // namespace

crash_report_options make_crash_report_options() {
  crash_report_options options;
  options.dsn = build_dsn;
  options.database_path = pelmo::session::shell_data_dir() + "/sentry-db";
  options.release = "kavri@" + pelmo::session::app_version();
  options.debug = false;
  return options;
}

void init_crash_reporting() { start_crash_reporting(make_crash_report_options()); }

bool start_crash_reporting(const crash_report_options& options) {
  PELMO_ASSERT_ON(pelmo::session::on_main_thread());
  if (crash_reporting_initialized) return true;
  const auto log = crash_report_logger();
  log->info("Initializing Sentry crash reporting");
  if (options.dsn.empty()) {
    log->error("Sentry DSN is empty, initialization aborted");
    return false;
  }
  // Any nonzero code leaves crash_reporting_initialized false, so a later start tries again.
  if (const int code = stand_in_init(options)) {
    log->error("Sentry initialization failed with code: " + std::to_string(code));
    return false;
  }
  crash_reporting_initialized = true;
  log->info("Sentry crash reporting initialized successfully");
  return true;
}

int shutdown_crash_reporting() {
  PELMO_ASSERT_ON(pelmo::session::on_main_thread());
  if (!crash_reporting_initialized) return 0;
  crash_report_logger()->info("Shutting down Sentry");
  crash_reporting_initialized = false;
  return 0;
}

void set_crash_report_logger(std::shared_ptr<spdlog::logger> log) {
  cached_logger = std::move(log);
}

// Uses std::string and ordinary calls, so it runs outside signal handlers only. With a name to the
// second plus the process id, a second exception in the same second fails at open and is not
// written.
void report_exception(const std::string& what) {
  if (!crash_reporting_initialized) return;
  const std::time_t now = std::time(nullptr);
  const std::string path = std::string(report_folder) + "/exception-" + std::to_string(now) + "-" +
                           std::to_string(::getpid()) + ".report";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = std::string("release=") + report_release +
                           "\nexception=" + pelmo::session::printable_log_text(what) +
                           "\ntime=" + std::to_string(now) + "\n";
  write_all(fd, text.data(), text.size());
  ::fsync(fd);
  ::close(fd);
}

std::shared_ptr<spdlog::logger> crash_report_logger() {
  if (cached_logger) return cached_logger;
  // The first registered name in this order wins and is cached, so later registrations do not
  // change the answer until set_crash_report_logger replaces it.
  for (const char* name : {"http_report", "lt-error", "check-for-update", "main"}) {
    if (auto found = spdlog::get(name)) return cached_logger = found;
  }
  try {
    // The session's sink when it is open: one sink per file keeps the lines in
    // order and rotates the file once.
    auto logger = std::make_shared<spdlog::logger>(
        "sentry", pelmo::session::shared_log_file_sink(pelmo::session::log_file_path()));
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::info);
    // spdlog throws when a logger named "sentry" is already registered, and the catch then falls
    // back to the default logger.
    spdlog::register_logger(logger);
    cached_logger = logger;
  } catch (const std::exception&) {
    cached_logger = spdlog::default_logger();
  }
  return cached_logger;
}

}  // namespace pelmo::app
