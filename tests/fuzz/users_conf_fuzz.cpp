// "users.conf": the input is the file's content. A file that loads must save and
// load again to the same users; one that does not is refused with an error.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <system_error>

#include <libtorrent/fwd.hpp>

#include "serving/auth.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = fuzz::memory_file(data, size);
  pelmo::serving::auth users("pelmo");
  std::error_code ec;
  users.load_users(path, ec);
  if (ec) return 0;
  const std::vector<std::string> names = users.user_names();
  for (const std::string& name : names) (void)users.find_user(name, "");

  // Saved as the program saves it: a new file renamed into a real folder.
  static const std::string saved = [] {
    char folder[] = "/tmp/pelmo-users-fuzz-XXXXXX";
    if (::mkdtemp(folder) == nullptr) std::abort();
    return std::string(folder) + "/users.conf";
  }();
  users.save_users(saved, ec);
  FUZZ_CHECK(!ec);
  pelmo::serving::auth again("pelmo");
  again.load_users(saved, ec);
  FUZZ_CHECK(!ec);
  FUZZ_CHECK(again.user_names() == names);
  return 0;
}
