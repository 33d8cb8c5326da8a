#pragma once
// Inflating a gzip-coded answer body with a hard cap on the output, so that a
// small compressed body cannot blow up in memory. Free function, any thread.
#include <vector>

#include <boost/system/error_code.hpp>
#include <libtorrent/span.hpp>

namespace pelmo::net {

// Replaces `out` with the inflated form of the first gzip member in `in`.
// Errors are the engine's gzip errors: "invalid gzip header", "inflated data
// too large" as soon as more than `maximum_size` bytes would come out (the
// output then holds no more than that), "available inflate data did not
// terminate" for a cut-off stream, and the like.
void inflate_gzip(lt::span<const char> in, std::vector<char>& out, int maximum_size,
                  boost::system::error_code& ec);

}  // namespace pelmo::net
