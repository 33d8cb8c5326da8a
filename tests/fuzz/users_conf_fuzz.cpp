// "users.conf": the input is the file's content. A file that loads must save and
// load again to the same users (saved again, the same file); one that does not is
// refused with an error.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include <libtorrent/fwd.hpp>

#include "serving/auth.hpp"
#include "serving/launch_codes.hpp"
#include "serving/sign_in_throttle.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The names of a saved users file, one a line before the first tab.
std::vector<std::string> names_in(const std::string& text) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    names.push_back(text.substr(start, text.find('\t', start) - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = fuzz::input_file(data, size);
  pelmo::serving::sign_in_throttle throttle{pelmo::serving::throttle_limits{}};
  pelmo::serving::launch_codes codes;
  pelmo::serving::auth users("pelmo", throttle, codes);
  std::error_code ec;
  users.load_users(path, ec);
  if (ec) return 0;

  // Saved as the program saves it: a new file renamed into a real folder.
  static const std::string saved = [] {
    char folder[] = "/tmp/pelmo-users-fuzz-XXXXXX";
    if (::mkdtemp(folder) == nullptr) std::abort();
    return std::string(folder) + "/users.conf";
  }();
  users.save_users(saved, ec);
  FUZZ_CHECK(!ec);
  const std::string first = read_all(saved);
  for (const std::string& name : names_in(first)) (void)users.find_user(name, "");
  pelmo::serving::auth again("pelmo", throttle, codes);
  again.load_users(saved, ec);
  FUZZ_CHECK(!ec);
  again.save_users(saved, ec);
  FUZZ_CHECK(!ec);
  FUZZ_CHECK(read_all(saved) == first);
  return 0;
}
