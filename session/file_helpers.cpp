/*
 * Reads and writes whole files and turns UTF-16 text into UTF-8 bytes for paths. load_file reads
 * only what open_own_regular_file opens and sizes its buffer by fstat on that same descriptor;
 * write_file stops unless make_private_file succeeds first.
 */
#include "session/file_helpers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "session/own_regular_file.hpp"
#include "session/private_file.hpp"

namespace pelmo::session {

load_file_result load_file(const std::string& path, std::vector<char>& buffer, std::error_code& ec,
                           int limit) {
  const owned_fd fd = open_own_regular_file(path, ec);
  // is_not_own_file on the error tells a refused file from one that failed to open.
  if (!fd.valid())
    return is_not_own_file(ec) ? load_file_result::not_own_file : load_file_result::open_failed;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    ec.assign(errno, std::generic_category());
    return load_file_result::open_failed;
  }
  // A file above limit is refused before any read, and buffer is left as it was.
  if (st.st_size > limit) return load_file_result::too_large;
  buffer.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < buffer.size()) {
    const ssize_t n = ::read(fd.get(), buffer.data() + got, buffer.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // End of file before the stat size, as when the file shrank, or an error ends the loop, giving
    // short_read.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got == buffer.size() ? load_file_result::ok : load_file_result::short_read;
}

write_file_result write_file(const std::string& path, const std::vector<char>& bytes) {
  std::error_code ec;
  if (!make_private_file(path, ec)) return write_file_result::open_failed;
  // glibc's "e" sets close-on-exec; "w" truncates any old content.
  std::FILE* f = std::fopen(path.c_str(), "wbe");
  if (!f) return write_file_result::open_failed;
  // Empty bytes skip fwrite, so put 0 matches the size and only fclose, which flushes, decides.
  std::size_t put = bytes.empty() ? 0 : std::fwrite(bytes.data(), 1, bytes.size(), f);
  int closed = std::fclose(f);
  return (put == bytes.size() && closed == 0) ? write_file_result::ok
                                              : write_file_result::short_write;
}

std::string to_fs_narrow(const std::u16string& wide) {
  std::string out;
  out.reserve(wide.size());
  for (std::size_t i = 0; i < wide.size(); ++i) {
    char32_t c = wide[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 &&
        wide[i + 1] <= 0xDFFF) {
      // A high and a low surrogate join into one code point: D83D DE00 gives 0x10000 + (0x3D <<
      // 10) + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // A surrogate without its partner becomes U+FFFD.
      c = 0xFFFD;
    }
    // Then UTF-8 by size: 1 byte below 0x80, 2 below 0x800, 3 below 0x10000, else 4.
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace pelmo::session
