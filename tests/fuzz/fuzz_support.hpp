#pragma once
// Helpers shared by the fuzz targets. Each target runs on one thread.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// A property every input must keep; a broken one ends the run like a crash does,
// so the driver keeps the input.
#define FUZZ_CHECK(cond)                                                                  \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                       \
    }                                                                                     \
  } while (0)

namespace fuzz {

// The input as the content of a regular file of this process's user, as the
// program's own data files are (a link, such as /proc/self/fd/N, is never read
// as one of them); answers its path. The same file, in a folder of its own, is
// reused by every call of the process.
inline std::string input_file(const std::uint8_t* data, std::size_t size) {
  static const std::string path = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string folder =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/pelmo-fuzz-input-XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr) std::abort();
    return folder + "/input";
  }();
  static const bool removed_at_exit = std::atexit([] {
                                        ::unlink(path.c_str());
                                        ::rmdir(path.substr(0, path.rfind('/')).c_str());
                                      }) == 0;
  (void)removed_at_exit;
  static const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  if (::ftruncate(fd, 0) != 0) std::abort();
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  return path;
}

inline std::string text_of(const std::uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// Splits off the first line (without its "\n"); `rest` keeps what follows.
inline std::string first_line(std::string& rest) {
  const std::size_t nl = rest.find('\n');
  std::string line = rest.substr(0, nl);
  rest = nl == std::string::npos ? std::string() : rest.substr(nl + 1);
  return line;
}

}  // namespace fuzz
