#pragma once
// FFmpeg's messages, routed into the "ffmpeg" logger while one is set. Kept in a
// library of its own so that only the programs that set up logging link FFmpeg.
// The host sets the logger and installs the callback on the main thread at start
// and restores FFmpeg's own callback at shutdown; the callback runs on FFmpeg's
// threads.
#include <cstdarg>
#include <memory>

#include <spdlog/logger.h>

namespace pelmo::media {

void set_ffmpeg_logger(std::shared_ptr<spdlog::logger> l);  // empty pointer: none
void install_ffmpeg_log_callback();
void restore_ffmpeg_log_callback();
void ffmpeg_log_callback(void* context, int level, const char* format, va_list args);
// Maps an FFmpeg log level to spdlog's numbering.
int ffmpeg_level_to_log_level(int ffmpeg_level);
// Replaces every byte outside 9..13 and 32..127 by '?', in place.
void sanitize_log_text(char* text);

}  // namespace pelmo::media
