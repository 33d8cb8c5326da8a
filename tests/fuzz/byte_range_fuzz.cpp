// A download's "Range" header: the first line of the input is the file size, the
// rest the header's value.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tests/fuzz/fuzz_support.hpp"
#include "webui/byte_range.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string header = fuzz::text_of(data, size);
  const std::int64_t file_size = std::strtoll(fuzz::first_line(header).c_str(), nullptr, 10);
  const pelmo::webui::byte_range r =
      pelmo::webui::parse_byte_range(std::string_view(header), file_size);
  switch (r.status) {
    case pelmo::webui::range_status::whole:
      FUZZ_CHECK(r.first == 0);
      FUZZ_CHECK(r.last == (file_size > 0 ? file_size - 1 : -1));
      break;
    case pelmo::webui::range_status::partial:
      // Never a byte outside the file.
      FUZZ_CHECK(file_size > 0);
      FUZZ_CHECK(0 <= r.first && r.first <= r.last && r.last < file_size);
      break;
    case pelmo::webui::range_status::unsatisfiable:
      FUZZ_CHECK(file_size > 0);
      break;
  }
  if (header.find('\0') == std::string::npos) {
    const pelmo::webui::byte_range c = pelmo::webui::parse_byte_range(header.c_str(), file_size);
    FUZZ_CHECK(c.status == r.status && c.first == r.first && c.last == r.last);
  }
  return 0;
}
