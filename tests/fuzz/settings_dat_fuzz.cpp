// "settings.dat": the input is the file's content. The engine's part must come
// out holding only values the engine may get.
#include <cstdint>
#include <string>
#include <vector>

#include <libtorrent/bdecode.hpp>
#include <libtorrent/session_params.hpp>

#include "engine/engine_setting_limits.hpp"
#include "storage/save_settings.hpp"
#include "storage/settings_file.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The read and the load test both take a path, so the bytes go to a temporary file that each
  // call rewrites.
  const std::string path = fuzz::input_file(data, size);
  std::vector<char> buffer;
  lt::bdecode_node root;
  lt::error_code ec;
  const bool decoded = pelmo::storage::settings_file::read(path, buffer, root, ec) ==
                       pelmo::storage::settings_file::read_result::decoded;
  // loads must be true exactly when the file decodes to a dictionary; a decoded list or integer
  // must not load.
  FUZZ_CHECK(pelmo::storage::settings_file::loads(path) ==
             (decoded && root.type() == lt::bdecode_node::dict_t));
  if (!decoded) return 0;
  int dropped = 0;
  // Each value read_engine_state refuses bumps dropped; the count itself is not checked.
  lt::session_params params =
      pelmo::storage::read_engine_state(root, [&dropped](int, const std::string&) { ++dropped; });
  // Nothing that comes through may still be a value the engine limits would drop.
  FUZZ_CHECK(pelmo::engine::drop_unacceptable_engine_settings(params.settings, nullptr) == 0);
  FUZZ_CHECK(!params.settings.has_val(lt::settings_pack::peer_fingerprint));
  return 0;
}
