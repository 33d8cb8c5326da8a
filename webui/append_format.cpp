#include "webui/append_format.hpp"

#include <cstdarg>
#include <cstdio>

namespace pelmo::webui {

void append_format(std::vector<char>& out, const char* format, ...) {
  // Most texts fit the first attempt; a longer one is formatted again into a
  // buffer of the size the first attempt reported.
  std::vector<char> buffer(4000);
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int length = std::vsnprintf(buffer.data(), buffer.size(), format, args);
  va_end(args);
  if (length >= 0 && static_cast<std::size_t>(length) >= buffer.size()) {
    buffer.resize(static_cast<std::size_t>(length) + 1);
    length = std::vsnprintf(buffer.data(), buffer.size(), format, again);
  }
  va_end(again);
  if (length > 0) out.insert(out.end(), buffer.begin(), buffer.begin() + length);
}

}  // namespace pelmo::webui
