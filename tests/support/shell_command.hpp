#pragma once
// Shell commands the tests drive (ffmpeg, ffprobe) and what ffprobe tells of a
// media file. Any thread.
#include <filesystem>
#include <string>

namespace loopback {

// Runs `command` through the shell, its standard output and error into `out` when
// given; the command's exit status, -1 when it could not run or was killed.
int run_command(const std::string& command, std::string* out = nullptr);

// The end of a media file's streams of `kind` ("v" or "a"), in seconds: the latest
// packet's time plus its duration; -1 when ffprobe finds none or fails.
double stream_end(const std::filesystem::path& file, const std::string& kind);

}  // namespace loopback
