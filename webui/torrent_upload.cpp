#include "webui/torrent_upload.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <strings.h>

#include <civetweb.h>
#include <libtorrent/span.hpp>
#include <libtorrent/torrent_info.hpp>

#include "session/ascii.hpp"
#include "session/file_helpers.hpp"
#include "storage/torrent_tags.hpp"
#include "webui/http_answer.hpp"
#include "webui/http_server.hpp"
#include "webui/marrowin_webui.hpp"

namespace {

std::string trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  const std::size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// The value of the header `name` (without regard to case) in a part's header
// block; empty when absent.
std::string part_header(const std::string& block, const char* name) {
  std::size_t start = 0;
  while (start < block.size()) {
    std::size_t end = block.find("\r\n", start);
    if (end == std::string::npos) end = block.size();
    const std::string line = block.substr(start, end - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos && equals_nocase(std::string_view(line).substr(0, colon), name))
      return trimmed(line.substr(colon + 1));
    start = end + 2;
  }
  return std::string();
}

}  // namespace

bool parse_torrent_multipart(const char* content_type, const std::string& body,
                             lt::add_torrent_params& params, lt::error_code& ec) {
  ec.clear();
  if (!content_type) return false;
  const std::string type = content_type;
  const std::size_t marker = type.find("boundary=");
  if (type.find("multipart/form-data") == std::string::npos || marker == std::string::npos)
    return false;
  const std::string boundary = type.substr(marker + 9);
  // An empty boundary would match everywhere.
  if (boundary.empty()) return false;

  std::size_t at = body.find(boundary);
  while (at != std::string::npos) {
    const std::size_t part_start = at + boundary.size();
    const std::size_t next = body.find(boundary, part_start);
    const std::size_t part_end = next == std::string::npos ? body.size() : next;
    std::size_t header_start = part_start;
    if (body.compare(header_start, 2, "\r\n") == 0) header_start += 2;
    const std::size_t header_end = body.find("\r\n\r\n", header_start);
    if (header_end != std::string::npos && header_end + 4 <= part_end) {
      const std::string type_of_part =
          part_header(body.substr(header_start, header_end - header_start), "content-type");
      if (type_of_part == "application/octet-stream" ||
          type_of_part == "application/x-bittorrent") {
        const std::size_t data_start = header_end + 4;
        std::size_t data_end = part_end;
        // The delimiter before the next boundary is "\r\n--".
        if (next != std::string::npos && data_end - data_start >= 4 &&
            body.compare(data_end - 4, 4, "\r\n--") == 0)
          data_end -= 4;
        auto ti = std::make_shared<lt::torrent_info>(
            lt::span<const char>(body.data() + data_start,
                                 static_cast<std::ptrdiff_t>(data_end - data_start)),
            ec, lt::from_span);
        if (ec) return false;
        params.ti = std::move(ti);
        return true;
      }
    }
    at = next;
  }
  return false;
}

bool parse_torrent_upload(mg_connection* conn, lt::add_torrent_params& params, lt::error_code& ec) {
  ec.clear();
  const char* length_header = mg_get_header(conn, "Content-Length");
  if (!length_header) return false;
  const long long length = std::strtoll(length_header, nullptr, 10);
  if (length <= 0) {
    ec = lt::error_code(EINVAL, lt::generic_category());
    return false;
  }
  if (length > lt::marrowin_webui::max_upload_size) {
    ec = lt::error_code(EFBIG, lt::generic_category());
    return false;
  }
  // A short body reads as zeros.
  std::string body(static_cast<std::size_t>(length), '\0');
  read_request_body(conn, body.data(), body.size());
  return parse_torrent_multipart(mg_get_header(conn, "Content-Type"), body, params, ec);
}

namespace libtorrent {

bool marrowin_webui::add_uploaded_torrent(mg_connection* conn,
                                          const permissions_interface* permissions) {
  if (!permissions->allow_add()) {
    send_forbidden(conn);
    return false;
  }
  const int mode = m_settings && m_settings->get_int("gui.show_add_torrent_dialog", 1) == 0
                       ? torrent_tags::webui
                       : torrent_tags::webui_dialog;
  add_torrent_params params = make_add_params(mode);
  error_code ec;
  // A torrent that could not be stored is not added: the answer says so.
  bool stored = true;
  if (parse_torrent_upload(conn, params, ec)) {
    const std::string id = info_hash_hex(torrent_id(params.ti->info_hashes()));
    if (add_torrent_to(m_adder, m_ses, std::move(params), ec)) {
      m_logger->info("Added torrent {}", id);
      return true;
    }
    stored = false;
  }
  if (m_tasks) m_tasks->report_add_error(ec.value());
  // The web UI shows why a torrent could not be stored (a full disk).
  send_refusal(conn,
               (stored ? "400 Invalid Request (" : "500 Internal Server Error (") +
                   std::to_string(ec.value()) + ")",
               stored ? std::string() : "Can't store the torrent: " + ec.message());
  return false;
}

}  // namespace libtorrent
