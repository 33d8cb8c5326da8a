/*
 * Turns an uploaded .torrent into an added torrent. add_uploaded_torrent checks the caller's right
 * to add and builds add parameters tagged as a web upload. It then has parse_torrent_upload read
 * the whole body, which parse_torrent_multipart searches for the torrent part. A parsed torrent
 * goes to add_answered; any failure is reported to m_tasks and answered with a refusal whose
 * status depends on whether parsing or storing failed.
 */
#include "webui/torrent_upload.hpp"

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <civetweb.h>
#include <libtorrent/span.hpp>
#include <libtorrent/torrent_info.hpp>

#include "engine/torrent_id.hpp"
#include "serving/http_answer.hpp"
#include "serving/http_server.hpp"
#include "session/web_text.hpp"
#include "storage/torrent_adder.hpp"
#include "storage/torrent_tags.hpp"
#include "webui/marrowin_webui.hpp"

namespace pelmo::webui {

bool parse_torrent_multipart(const char* content_type, const std::string& body,
                             lt::add_torrent_params& params, lt::error_code& ec) {
  ec.clear();
  if (!content_type) return false;
  const std::string_view type = content_type;
  // A substring test, so parameters after the media type, such as the boundary, do not stop the
  // match.
  if (type.find("multipart/form-data") == std::string_view::npos) return false;
  const auto parts =
      pelmo::session::multipart_parts(body, pelmo::session::multipart_boundary(type));
  if (!parts) return false;
  // Only the first part with a torrent content type is tried: if it fails to parse, the function
  // returns false with the parser's error and later parts are never looked at.
  for (const pelmo::session::multipart_part& part : *parts) {
    const std::string_view part_type = pelmo::session::part_header(part.headers, "Content-Type");
    if (part_type != "application/octet-stream" && part_type != "application/x-bittorrent")
      continue;
    auto ti = std::make_shared<lt::torrent_info>(
        lt::span<const char>(part.body.data(), static_cast<std::ptrdiff_t>(part.body.size())), ec,
        lt::from_span);
    if (ec) return false;
    params.ti = std::move(ti);
    return true;
  }
  return false;
}

bool parse_torrent_upload(mg_connection* conn, lt::add_torrent_params& params, lt::error_code& ec) {
  ec.clear();
  const char* length_header = mg_get_header(conn, "Content-Length");
  if (!length_header) return false;
  // Text that is not a number reads as 0 and so ends up as EINVAL below.
  const long long length = std::strtoll(length_header, nullptr, 10);
  if (length <= 0) {
    ec = lt::error_code(EINVAL, lt::generic_category());
    return false;
  }
  if (length > marrowin_webui::max_upload_size) {
    ec = lt::error_code(EFBIG, lt::generic_category());
    return false;
  }
  // A short body reads as zeros.
  std::string body(static_cast<std::size_t>(length), '\0');
  pelmo::serving::read_request_body(conn, body.data(), body.size());
  return parse_torrent_multipart(mg_get_header(conn, "Content-Type"), body, params, ec);
}

bool marrowin_webui::add_uploaded_torrent(
    mg_connection* conn, const pelmo::serving::permissions_interface* permissions) {
  if (!permissions->allow_add()) {
    pelmo::serving::send_forbidden(conn);
    return false;
  }
  lt::add_torrent_params params = make_add_params(
      pelmo::storage::tag_for_add(pelmo::storage::add_source::web_upload, &m_settings));
  lt::error_code ec;
  // A torrent that could not be stored is not added: the answer says so.
  bool stored = true;
  // Copied before params is moved into add_answered, since the conflict message below still needs
  // it.
  const std::string save_path = params.save_path;
  if (parse_torrent_upload(conn, params, ec)) {
    // Taken before the move for the same reason; it only serves the log line.
    const std::string id =
        pelmo::engine::info_hash_hex(pelmo::engine::torrent_id(params.ti->info_hashes()));
    if (add_answered(std::move(params), ec)) {
      m_logger->info("Added torrent {}", id);
      return true;
    }
    stored = false;
  }
  std::string why = ec.message();
  if (ec == pelmo::storage::file_on_save_path_error())
    why = pelmo::storage::file_on_save_path_text(save_path);
  // A torrent refused or not stored is told in words, as the adds by URL are; a
  // bad upload by its error number.
  if (stored)
    m_tasks.report_add_error(ec.value());
  else
    m_tasks.report_add_failure(why);
  // Apart from these two conflicts, a failed parse answers 400 with no text and a failed add
  // answers 500 with the error's message; a missing Content-Length leaves ec empty and so gives
  // "400 Invalid Request (0)".
  if (ec == pelmo::storage::deletes_running_error() ||
      ec == pelmo::storage::file_on_save_path_error()) {
    send_refusal(conn, "409 Conflict", "Can't add the torrent: " + why);
    return false;
  }
  // The web UI shows why a torrent could not be stored (a full disk).
  send_refusal(conn,
               (stored ? "400 Invalid Request (" : "500 Internal Server Error (") +
                   std::to_string(ec.value()) + ")",
               stored ? std::string() : "Can't store the torrent: " + ec.message());
  return false;
}

}  // namespace pelmo::webui
