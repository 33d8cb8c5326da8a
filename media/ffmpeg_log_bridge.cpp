/*
 * Formats FFmpeg's log messages and hands them to an spdlog logger held in an atomically swapped
 * shared pointer, so a callback on any FFmpeg thread sees either a whole logger or none. The
 * callback maps the level through a descending table and names the context, and its parent, from
 * their AVClass. It formats into a fixed buffer, replaces bytes outside the kept ranges and drops
 * one trailing newline.
 */
#include "media/ffmpeg_log_bridge.hpp"

#include <atomic>
#include <cstdint>
#include <cstdio>

#include <fmt/format.h>

extern "C" {
#include <libavutil/log.h>
}

namespace pelmo::media {

namespace {

// Read by FFmpeg's threads while the main thread sets and releases it.
std::shared_ptr<spdlog::logger> g_ffmpeg_logger;

struct level_row {
  int ffmpeg_level;
  int log_level;
};

// Ordered from the most to the least verbose FFmpeg level, and the first row at or below the level
// wins: AV_LOG_INFO (32), or anything from 32 to 39, gives 2, spdlog's info.
constexpr level_row level_table[] = {
    {AV_LOG_TRACE, 0}, {AV_LOG_DEBUG, 1},   {AV_LOG_VERBOSE, 1},
    {AV_LOG_INFO, 2},  {AV_LOG_WARNING, 3}, {AV_LOG_ERROR, 4},
    {AV_LOG_FATAL, 5}, {AV_LOG_PANIC, 5},   {AV_LOG_QUIET, 6},
};

const char* item_name_of(void* context, const AVClass* cls) {
  return cls->item_name != nullptr ? cls->item_name(context) : cls->class_name;
}

}  // namespace

void set_ffmpeg_logger(std::shared_ptr<spdlog::logger> l) {
  std::atomic_store(&g_ffmpeg_logger, std::move(l));
}

void install_ffmpeg_log_callback() { av_log_set_callback(ffmpeg_log_callback); }

void restore_ffmpeg_log_callback() { av_log_set_callback(av_log_default_callback); }

int ffmpeg_level_to_log_level(int ffmpeg_level) {
  // Nonnegative levels keep only their low byte, so flag bits above it do not change the row;
  // negative levels pass unchanged, and any below AV_LOG_QUIET match no row and give 6.
  const int level = ffmpeg_level < 0 ? ffmpeg_level : (ffmpeg_level & 0xff);
  for (const auto& row : level_table) {
    if (row.ffmpeg_level <= level) return row.log_level;
  }
  return 6;
}

void sanitize_log_text(char* text) {
  for (auto* p = reinterpret_cast<unsigned char*>(text); *p != 0; ++p) {
    const bool control = *p >= 9 && *p <= 13;
    const bool printable = *p >= 32 && *p <= 127;
    if (!control && !printable) *p = '?';
  }
}

void ffmpeg_log_callback(void* context, int level, const char* format, va_list args) {
  const auto logger = std::atomic_load(&g_ffmpeg_logger);
  if (!logger) return;

  const auto log_level = static_cast<spdlog::level::level_enum>(ffmpeg_level_to_log_level(level));

  const char* item_name = nullptr;
  const char* parent_name = nullptr;
  void* parent = nullptr;
  // An FFmpeg logging context begins with a pointer to its AVClass, which is read here to name it.
  const AVClass* cls = context != nullptr ? *static_cast<const AVClass**>(context) : nullptr;
  if (cls != nullptr) {
    item_name = item_name_of(context, cls);
    // A nonzero offset marks where, inside the context, a pointer to the parent context is stored.
    if (cls->parent_log_context_offset != 0) {
      parent = *reinterpret_cast<void**>(static_cast<std::uint8_t*>(context) +
                                         cls->parent_log_context_offset);
      const AVClass* parent_cls =
          parent != nullptr ? *static_cast<const AVClass**>(parent) : nullptr;
      if (parent_cls != nullptr) parent_name = item_name_of(parent, parent_cls);
    }
  }

  char message[1024];
  const int length = std::vsnprintf(message, sizeof(message), format, args);
  // Failed, empty or truncated output (1024 bytes or more) is not logged; only a fixed notice goes
  // out instead.
  if (length <= 0 || length >= static_cast<int>(sizeof(message))) {
    logger->log(spdlog::level::off, "Can't log");
    return;
  }
  sanitize_log_text(message);
  // length is at least 1 here, so the index stays inside the message.
  if (message[length - 1] == '\n') message[length - 1] = 0;

  if (parent_name != nullptr) {
    logger->log(log_level, "[{} @ {}] [{} @ {}] {}", parent_name, fmt::ptr(parent),
                item_name ? item_name : "", fmt::ptr(context), message);
  } else if (cls != nullptr) {
    logger->log(log_level, "[{} @ {}] {}", item_name ? item_name : "", fmt::ptr(context), message);
  } else {
    logger->log(log_level, "{}", message);
  }
}

}  // namespace pelmo::media
