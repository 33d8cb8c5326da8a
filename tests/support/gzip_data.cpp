/*
 * Builds gzip data with zlib's deflate one 64 KiB input block at a time, so a bomb of any inflated
 * size never holds those bytes in memory. The two public functions differ only in how each block
 * is filled.
 */
#include "tests/support/gzip_data.hpp"

#include <algorithm>
#include <stdexcept>

#include <zlib.h>

namespace {

// Compresses `size` bytes made by `fill` (called per block) into gzip form.
template <class Fill>
std::string compress(std::size_t size, Fill fill) {
  z_stream zs{};
  // 16 + MAX_WBITS asks zlib for a gzip header and trailer rather than a bare zlib stream.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY) !=
      Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  std::string out;
  char in_block[65536];
  char out_block[65536];
  std::size_t done = 0;
  int rc = Z_OK;
  do {
    const std::size_t n = std::min(sizeof(in_block), size - done);
    fill(in_block, done, n);
    done += n;
    zs.next_in = reinterpret_cast<Bytef*>(in_block);
    zs.avail_in = static_cast<uInt>(n);
    // Z_FINISH goes with the last block only; an empty input still takes one pass with n = 0 and
    // finishes at once.
    const int flush = done == size ? Z_FINISH : Z_NO_FLUSH;
    // deflate is called again while it fills the whole output block, since a full block may mean
    // more output is waiting.
    do {
      zs.next_out = reinterpret_cast<Bytef*>(out_block);
      zs.avail_out = sizeof(out_block);
      rc = deflate(&zs, flush);
      out.append(out_block, sizeof(out_block) - zs.avail_out);
    } while (zs.avail_out == 0);
  } while (done < size);
  deflateEnd(&zs);
  // Only a finished stream yields Z_STREAM_END, so any other last code means the output is
  // incomplete.
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
  return out;
}

}  // namespace

std::string gzip_compress(std::string_view data) {
  return compress(data.size(),
                  [&](char* out, std::size_t at, std::size_t n) { data.copy(out, n, at); });
}

std::string gzip_bomb(std::size_t inflated_size) {
  return compress(inflated_size,
                  [](char* out, std::size_t, std::size_t n) { std::fill(out, out + n, '\0'); });
}
