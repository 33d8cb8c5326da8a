#include "session/logger_registry.hpp"

#include "session/private_file.hpp"
#include "session/utf_text.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

namespace pelmo::session {

namespace {

// A run killed in the middle of a line leaves the file without the line's end,
// and a power cut may leave zeros where the lines not yet on the disk were: the
// zeros go, and this run's first line starts on a line of its own.
void end_torn_last_line(const spdlog::filename_t& name, std::FILE* file) {
  std::ifstream in(name, std::ios::binary | std::ios::ate);
  if (!in) return;
  const std::streamoff size = in.tellg();
  std::streamoff end = size;  // after the last byte that is not a zero
  char last = '\n';
  std::vector<char> chunk(64 * 1024);
  while (end > 0) {
    const std::streamoff part = std::min<std::streamoff>(end, chunk.size());
    in.seekg(end - part);
    if (!in.read(chunk.data(), part)) return;
    std::streamoff kept = part;
    while (kept > 0 && chunk[static_cast<std::size_t>(kept - 1)] == '\0') --kept;
    end -= part - kept;
    if (kept > 0) {
      last = chunk[static_cast<std::size_t>(kept - 1)];
      break;
    }
  }
  // The file is open for appending: the lines of this run follow what is kept.
  if (end < size && ::ftruncate(::fileno(file), end) != 0) return;
  if (last != '\n') std::fputc('\n', file);
}

}  // namespace

std::shared_ptr<spdlog::sinks::rotating_file_sink_mt> shared_log_file_sink(
    const std::string& file_path) {
  static std::mutex mutex;
  static std::map<std::string, std::weak_ptr<spdlog::sinks::rotating_file_sink_mt>> sinks;
  std::error_code ec;
  std::filesystem::path key = std::filesystem::absolute(file_path, ec);
  if (ec) key = file_path;
  key = key.lexically_normal();
  std::lock_guard<std::mutex> lock(mutex);
  for (auto it = sinks.begin(); it != sinks.end();)
    it = it->second.expired() ? sinks.erase(it) : std::next(it);
  if (auto open = sinks[key.string()].lock()) return open;
  // spdlog counts the rotated files only, not the live one.
  // The log names the user's files and torrents: each file of it (the rotations
  // are renamed) is made private before spdlog opens it.
  spdlog::file_event_handlers private_files;
  private_files.before_open = [](const spdlog::filename_t& name) {
    std::error_code ignored;
    const std::filesystem::path folder = std::filesystem::path(name).parent_path();
    if (!folder.empty()) make_private_folders(folder.string(), ignored);
    make_private_file(name, ignored);
  };
  private_files.after_open = end_torn_last_line;
  auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
      file_path, logger_registry::max_file_size, logger_registry::max_files - 1,
      /*rotate_on_open=*/false, private_files);
  sink->set_pattern(logger_registry::pattern);
  sinks[key.string()] = sink;
  return sink;
}

logger_registry::logger_registry(const std::string& file_path, int level)
    : m_level(level < 0 ? 0 : (level > 6 ? 6 : level)) {
  try {
    m_file_sink = shared_log_file_sink(file_path);
  } catch (const std::exception& e) {
    // The program still runs, and the user learns why nothing is logged.
    std::fprintf(stderr, "pelmo: cannot open the log file %s (%s); running without a log file\n",
                 file_path.c_str(), e.what());
    m_file_sink.reset();
  }
  if (m_file_sink) m_flusher = std::thread(&logger_registry::flush_periodically, this);
}

logger_registry::~logger_registry() {
  {
    std::lock_guard<std::mutex> lock(m_flush_mutex);
    m_stopping = true;
  }
  m_flush_wake.notify_all();
  if (m_flusher.joinable()) m_flusher.join();
  flush_file();
}

void logger_registry::flush_file() {
  if (!m_file_sink) return;
  try {
    m_file_sink->flush();
  } catch (const std::exception&) {
    // A full disk: the lines wait in the buffer for the next flush.
  }
}

// The sink takes its own lock for the flush.
void logger_registry::flush_periodically() {
  std::unique_lock<std::mutex> lock(m_flush_mutex);
  while (!m_flush_wake.wait_for(lock, flush_interval, [this] { return m_stopping; })) {
    lock.unlock();
    flush_file();
    lock.lock();
  }
}

std::shared_ptr<spdlog::logger> logger_registry::get(const std::string& name) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_loggers.find(name);
  if (it != m_loggers.end()) return it->second;

  std::vector<spdlog::sink_ptr> sinks;
  if (m_file_sink) sinks.push_back(m_file_sink);
  sinks.push_back(m_extra_sinks);
  auto l = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
  l->set_level(static_cast<spdlog::level::level_enum>(m_level));
  l->flush_on(spdlog::level::err);
  m_loggers.emplace(name, l);
  return l;
}

void logger_registry::add_sink(spdlog::sink_ptr sink) { m_extra_sinks->add_sink(std::move(sink)); }

void log_at_least(spdlog::logger& logger, spdlog::level::level_enum level) {
  if (logger.level() > level) logger.set_level(level);
}

void settings_logger::log(const std::string& line) {
  // The lines carry exception texts, which may quote paths.
  if (m_logger) m_logger->debug("{}", printable_log_text(line));
}

void settings_logger::warn(const std::string& line) {
  if (m_logger) m_logger->warn("{}", line);
}

}  // namespace pelmo::session
