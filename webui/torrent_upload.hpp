#pragma once
// Reading a .torrent file uploaded to the web API ("add-file") as
// multipart/form-data. Free functions, safe from any worker thread; the
// connection is the caller's.
#include <string>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/error_code.hpp>

struct mg_connection;

namespace pelmo::webui {

// Reads the request body (at most 10 MiB) into `params.ti`. On failure `ec` tells
// why: empty for a missing length, a body that is not multipart or holds no
// torrent part; EINVAL for a length of 0 or less; EFBIG for a body over 10 MiB;
// else the torrent parser's error.
bool parse_torrent_upload(mg_connection* conn, lt::add_torrent_params& params, lt::error_code& ec);

// The same over the request's parts: `content_type` is its header (null when
// absent), `body` its body. The first part typed "application/octet-stream" or
// "application/x-bittorrent" decides.
bool parse_torrent_multipart(const char* content_type, const std::string& body,
                             lt::add_torrent_params& params, lt::error_code& ec);

}  // namespace pelmo::webui
