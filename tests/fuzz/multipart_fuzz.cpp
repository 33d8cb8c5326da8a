// An "add-file" upload: the first line of the input is the request's
// Content-Type, the rest its body.
#include <cstdint>
#include <string>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/torrent_info.hpp>

#include "tests/fuzz/fuzz_support.hpp"
#include "webui/torrent_upload.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string body = fuzz::text_of(data, size);
  const std::string content_type = fuzz::first_line(body);
  lt::add_torrent_params params;
  lt::error_code ec;
  if (pelmo::webui::parse_torrent_multipart(content_type.c_str(), body, params, ec)) {
    FUZZ_CHECK(!ec);
    FUZZ_CHECK(params.ti && params.ti->is_valid());
  }
  lt::add_torrent_params none;
  FUZZ_CHECK(!pelmo::webui::parse_torrent_multipart(nullptr, body, none, ec));
  return 0;
}
