/*
 * Runs shell commands, capturing their merged output, and derives a stream's end time from
 * ffprobe's per-packet listing.
 */
#include "tests/support/shell_command.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace loopback {

int run_command(const std::string& command, std::string* out) {
  // "2>&1" sends standard error into the same pipe, so `out` holds both streams.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  std::string text;
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
  const int status = ::pclose(pipe);
  if (out != nullptr) *out = text;
  // pclose gives a wait status; a command killed by a signal yields -1, like a failure to start.
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double stream_end(const std::filesystem::path& file, const std::string& kind) {
  std::string out;
  if (run_command("ffprobe -v error -select_streams " + kind +
                      " -show_entries packet=pts_time,duration_time -of csv=p=0 " + file.string(),
                  &out) != 0)
    return -1;
  double end = -1;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const auto comma = line.find(',');
    if (comma == std::string::npos || line.find("N/A") != std::string::npos) continue;
    // Each line is "pts,duration", e.g. "1.000,0.040" gives 1.04; atof stops at the comma. The
    // maximum is taken since packets need not come in time order.
    end = std::max(end, std::atof(line.c_str()) + std::atof(line.c_str() + comma + 1));
  }
  return end;
}

}  // namespace loopback
