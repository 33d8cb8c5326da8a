#pragma once
// printf-style formatting appended to a byte buffer (without the terminating
// zero). Free function, safe from any thread.
#include <vector>

#if defined(__GNUC__)
namespace pelmo::webui {

__attribute__((format(printf, 2, 3)))
#endif
void append_format(std::vector<char>& out, const char* format, ...);

}  // namespace pelmo::webui
