#pragma once
// The host's table of named loggers. Every logger writes to the one rotating
// "pelmo.log" sink (5 MiB, 3 files in all), has the level chosen on the command
// line and flushes at error level; the registry's own thread flushes the file
// every `flush_interval`, so that every line is on the disk a moment after it was
// written while the program runs. Owned by the session host; get() may be called
// from any thread. The loggers stay out of spdlog's global registry.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include "session/periodic_operation.hpp"

namespace pelmo::session {

// The one rotating sink on `file_path` in this process, made on first use (with
// the sizes and pattern below) and shared while anyone holds it: two sinks on one
// file would interleave their buffers and rotate it twice. Throws as spdlog does
// when the file cannot be opened. Any thread.
std::shared_ptr<spdlog::sinks::rotating_file_sink_mt> shared_log_file_sink(
    const std::string& file_path);

class logger_registry {
 public:
  static constexpr std::size_t max_file_size = 5 * 1024 * 1024;
  static constexpr std::size_t max_files = 3;  // pelmo.log, pelmo.1.log, pelmo.2.log
  static constexpr const char* pattern = "[%Y-%m-%d %H:%M:%S.%e] [%n] [%l] %v";
  static constexpr std::chrono::seconds flush_interval{1};

  // Opens (creating the folder when missing) the rotating file at `file_path`,
  // or shares the sink already open on it.
  // When it cannot be opened (a folder in its place, no rights) the registry says
  // so on standard error and its loggers write to no file.
  // `level` uses spdlog's numbering: 0 trace ... 4 error, 5 critical, 6 off.
  logger_registry(const std::string& file_path, int level);
  // Stops the flushing thread and flushes the file a last time.
  ~logger_registry();
  logger_registry(const logger_registry&) = delete;
  logger_registry& operator=(const logger_registry&) = delete;
  bool has_file() const { return m_file_sink != nullptr; }

  std::shared_ptr<spdlog::logger> get(const std::string& name);
  int level() const { return m_level; }

  // Extra sinks for tests that assert on log lines; added to every logger,
  // existing and future. Any thread may call it, also while others log: the
  // extra sinks hang off one distributing sink that guards its own list.
  void add_sink(spdlog::sink_ptr sink);

 private:
  std::shared_ptr<spdlog::sinks::rotating_file_sink_mt> m_file_sink;
  int m_level;
  std::map<std::string, std::shared_ptr<spdlog::logger>> m_loggers;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> m_extra_sinks =
      std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::mutex m_mutex;  // guards m_loggers

  void flush_periodically();
  void flush_file();
  std::mutex m_flush_mutex;  // guards m_stopping
  std::condition_variable m_flush_wake;
  bool m_stopping = false;
  std::thread m_flusher;  // runs while the file is open
};

// Lowers `logger`'s level to `level` when the chosen one is quieter: for the
// loggers whose lines a user must find at the default level (the crash
// reporter's, the notifications no desktop could show). Any thread.
void log_at_least(spdlog::logger& logger, spdlog::level::level_enum level);

// Feeds the settings store's periodic save job into a named logger at debug level,
// and the store's warnings at warn level.
// Called from the job's worker and from whoever starts or stops it.
class settings_logger : public periodic_operation::logger {
 public:
  explicit settings_logger(std::shared_ptr<spdlog::logger> l) : m_logger(std::move(l)) {}
  void log(const std::string& line) override;
  void warn(const std::string& line) override;

 private:
  std::shared_ptr<spdlog::logger> m_logger;
};

}  // namespace pelmo::session
