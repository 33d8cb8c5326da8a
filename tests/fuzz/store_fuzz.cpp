// The key/value endpoint ("/store/"): the input's lines are the key (the request
// path), the Content-Type, the Content-Length header, then the body. A real store
// file in a temporary folder takes the writes.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <spdlog/logger.h>

#include "storage/general_store.hpp"
#include "tests/fuzz/fuzz_support.hpp"
#include "webui/general_store_handler.hpp"

namespace {

pelmo::storage::general_store& store() {
  // Never destroyed: the exit handler below still needs it after statics go.
  static const std::filesystem::path* folder = [] {
    std::string name = (std::filesystem::temp_directory_path() / "pelmo-fuzz-XXXXXX").string();
    if (!::mkdtemp(name.data())) std::abort();
    return new std::filesystem::path(name);
  }();
  static const bool cleanup = [] {
    return std::atexit([] {
             std::error_code ec;
             std::filesystem::remove_all(*folder, ec);
           }) == 0;
  }();
  (void)cleanup;
  // Constructed after the exit handler is registered, so closed before it runs.
  static pelmo::storage::general_store instance(std::make_shared<spdlog::logger>("fuzz"),
                                                (*folder / "store.dat").string());
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using status = pelmo::storage::general_store::resource_status;
  std::string body = fuzz::text_of(data, size);
  const std::string key = fuzz::first_line(body);
  const std::string content_type = fuzz::first_line(body);
  const std::string length = fuzz::first_line(body);

  const std::optional<std::int64_t> announced = pelmo::webui::parse_content_length(length.c_str());
  if (announced) {
    FUZZ_CHECK(*announced >= 0);
    // Headers reach the handler as C strings.
    const std::string header = length.c_str();
    FUZZ_CHECK(header.find_first_not_of("0123456789") == std::string::npos);
  }

  pelmo::storage::general_store& s = store();
  FUZZ_CHECK(s.is_open());
  const status put =
      s.put_resource(key, body, content_type.empty() ? nullptr : content_type.c_str());
  if (put != status::done) return 0;
  std::string got;
  std::string got_type;
  FUZZ_CHECK(s.get_resource(key, got, got_type) == status::done);
  FUZZ_CHECK(got == body);
  FUZZ_CHECK(s.delete_resource(key) == status::done);
  FUZZ_CHECK(s.get_resource(key, got, got_type) == status::not_found);
  return 0;
}
