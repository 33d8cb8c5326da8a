#pragma once
// Reading the "Range" request header of a file download (RFC 7233, one range).
// Stateless; any thread.
#include <cstdint>
#include <string_view>

namespace pelmo::webui {

enum class range_status {
  whole,          // no usable range: answer 200 with the whole file
  partial,        // answer 206 with [first, last]
  unsatisfiable,  // answer 416 with "Content-Range: bytes */size"
};

struct byte_range {
  range_status status = range_status::whole;
  std::int64_t first = 0;  // inclusive
  std::int64_t last = -1;  // inclusive; -1 for an empty whole file
};

// The range of a file of `size` bytes that `header` asks for (`header` null when
// the request has none). Accepts "bytes=a-b", "bytes=a-" and "bytes=-n"; the end
// is clamped to the file. Only the first range of a list is honoured. A header
// in another unit or with a malformed first range (an end before its start,
// say) is ignored, as the RFC asks. An empty file is always served whole.
byte_range parse_byte_range(const char* header, std::int64_t size);
byte_range parse_byte_range(std::string_view header, std::int64_t size);

}  // namespace pelmo::webui
