/*
 * Inflates one gzip member with zlib into the caller's vector, 16 KiB at a time, and stops as soon
 * as the total would pass the cap. zlib's result is mapped onto the engine's gzip error codes. For
 * data errors, the text zlib leaves in msg is looked up in a fixed table to pick a finer code.
 */
#include "net/http_gzip.hpp"

#include <cstring>

#include <zlib.h>
#include <libtorrent/gzip.hpp>

namespace pelmo::net {

namespace {

// Matches zlib's message text exactly; a null message, or any text not in the table, gives
// unknown_gzip_error.
lt::gzip_errors::error_code_enum from_zlib_message(const char* message) {
  struct entry {
    const char* text;
    lt::gzip_errors::error_code_enum code;
  };
  static constexpr entry table[] = {
      {"incorrect header check", lt::gzip_errors::invalid_gzip_header},
      {"unknown compression method", lt::gzip_errors::invalid_gzip_header},
      {"unknown header flags set", lt::gzip_errors::invalid_gzip_header},
      {"header crc mismatch", lt::gzip_errors::invalid_gzip_header},
      {"invalid block type", lt::gzip_errors::invalid_block_type},
      {"invalid stored block lengths", lt::gzip_errors::invalid_stored_block_length},
      {"too many length or distance symbols", lt::gzip_errors::too_many_length_or_distance_codes},
      {"invalid distance too far back", lt::gzip_errors::distance_too_far_back_in_block},
  };
  if (message)
    for (const auto& e : table)
      if (std::strcmp(message, e.text) == 0) return e.code;
  return lt::gzip_errors::unknown_gzip_error;
}

}  // namespace

void inflate_gzip(lt::span<const char> in, std::vector<char>& out, int maximum_size,
                  boost::system::error_code& ec) {
  ec.clear();
  out.clear();
  // Magic, deflate method, flags, time, extra flags, OS: 10 bytes at least.
  if (in.size() < 10 || static_cast<unsigned char>(in[0]) != 0x1f ||
      static_cast<unsigned char>(in[1]) != 0x8b || in[2] != 8) {
    ec = lt::gzip_errors::invalid_gzip_header;
    return;
  }

  z_stream zs{};
  // 16 + MAX_WBITS makes zlib expect and check a gzip wrapper, using the largest window.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
    ec = lt::gzip_errors::unknown_gzip_error;
    return;
  }
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());

  // A zero or negative maximum_size gives a cap of 0, so any non-empty output is reported as too
  // large.
  const std::size_t cap = maximum_size > 0 ? static_cast<std::size_t>(maximum_size) : 0;
  char chunk[16384];
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof(chunk);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const std::size_t produced = sizeof(chunk) - zs.avail_out;
    // Example: cap 20000, 16384 bytes already out and 16384 more produced; only 3616 are kept and
    // the error is set, so out holds exactly cap bytes.
    if (out.size() + produced > cap) {
      out.insert(out.end(), chunk, chunk + (cap - out.size()));
      ec = lt::gzip_errors::inflated_data_too_large;
      break;
    }
    out.insert(out.end(), chunk, chunk + produced);
    if (rc == Z_STREAM_END) break;
    // Either Z_BUF_ERROR, or a pass that used up all input yet produced nothing, means the stream
    // ended without Z_STREAM_END.
    if (rc == Z_BUF_ERROR || (rc == Z_OK && zs.avail_in == 0 && produced == 0)) {
      ec = lt::gzip_errors::data_did_not_terminate;
      break;
    }
    if (rc != Z_OK) {
      ec = rc == Z_DATA_ERROR ? from_zlib_message(zs.msg) : lt::gzip_errors::unknown_gzip_error;
      break;
    }
  }
  inflateEnd(&zs);
}

}  // namespace pelmo::net
