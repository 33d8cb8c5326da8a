#include "webui/file_downloader.hpp"

#include <errno.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <civetweb.h>
#include <libtorrent/torrent_info.hpp>

#include "session/ascii.hpp"
#include "session/file_helpers.hpp"
#include "webui/byte_range.hpp"
#include "webui/http_server.hpp"
#include "webui/piece_range_reader.hpp"

namespace libtorrent {

namespace {

// A client that cannot take data is retried for at most this many 100 ms steps.
constexpr int max_write_retries = 100;
// What a client told that too many answers wait for pieces should wait, in seconds.
constexpr int busy_retry_after = 5;

void send_empty(mg_connection* conn, const char* status) {
  mg_printf(conn, "HTTP/1.1 %s\r\n", status);
  write_cors_headers(conn);
  mg_printf(conn, "Content-Length: 0\r\n\r\n");
}

void send_unsatisfiable(mg_connection* conn, std::int64_t size) {
  mg_printf(conn, "HTTP/1.1 416 Requested Range Not Satisfiable\r\n");
  write_cors_headers(conn);
  mg_printf(conn, "Content-Range: bytes */%lld\r\nContent-Length: 0\r\n\r\n",
            static_cast<long long>(size));
}

void send_busy(mg_connection* conn) {
  mg_printf(conn, "HTTP/1.1 503 Service Unavailable\r\n");
  write_cors_headers(conn);
  mg_printf(conn, "Retry-After: %d\r\nContent-Length: 0\r\n\r\n", busy_retry_after);
}

void send_internal_error(mg_connection* conn, const char* message) {
  if (message == nullptr || *message == '\0') message = "unknown exception";
  mg_printf(conn, "HTTP/1.1 500 Internal Server Error\r\n");
  write_cors_headers(conn);
  mg_printf(conn, "Content-Length: %d\r\n\r\n", static_cast<int>(std::strlen(message)));
  write_body(conn, message, std::strlen(message));
}

// One of the limited places for an answer that waits for pieces; released with it.
class waiting_slot {
 public:
  waiting_slot(std::atomic<int>& count, int limit) : m_count(count) {
    m_held = m_count.fetch_add(1) < limit;
    if (!m_held) --m_count;
  }
  ~waiting_slot() {
    if (m_held) --m_count;
  }
  waiting_slot(const waiting_slot&) = delete;
  waiting_slot& operator=(const waiting_slot&) = delete;

  bool held() const { return m_held; }

 private:
  std::atomic<int>& m_count;
  bool m_held = false;
};

// False when the client is gone and the answer should end.
bool send_bytes(mg_connection* conn, const char* data, int length) {
  int retries = 0;
  while (length > 0) {
    const int n = mg_write(conn, data, static_cast<std::size_t>(length));
    if (n > 0) {
      data += n;
      length -= n;
      continue;
    }
    const int error = errno;
    std::fprintf(stderr, "interrupted (%d) errno: (%d) %s\n", n, error, std::strerror(error));
    if (n < 0 && error == EAGAIN && ++retries <= max_write_retries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

file_downloader::file_downloader(lt::session& ses, file_requests* requests,
                                 const auth_interface* users)
    : m_ses(ses), m_requests(requests), m_auth(users) {}

bool file_downloader::handle_http(mg_connection* conn, const mg_request_info* request) {
  const char* uri = request->local_uri;
  if (uri == nullptr ||
      (!starts_with_nocase(uri, "/download") && !starts_with_nocase(uri, "/proxy")))
    return false;

  if (is_options_request(request)) {
    send_preflight_response(conn, {"GET"});
    return true;
  }
  const auth_interface* users =
      m_auth != nullptr ? m_auth : static_cast<const auth_interface*>(&no_auth::instance());
  const permissions_interface* perms = parse_http_auth(conn, users);
  if (perms == nullptr || !perms->allow_get_data()) {
    send_forbidden(conn);
    return true;
  }

  const char* query = request->query_string;
  if (query == nullptr) {
    send_empty(conn, "400 Bad Request");
    return true;
  }
  std::string hash_text = query_arg(query, "ih");
  if (hash_text.empty()) hash_text = query_arg(query, "sid");
  const std::string file_text = query_arg(query, "file");
  if (file_text.empty() || hash_text.size() != 40) {
    send_empty(conn, "400 Bad Request");
    return true;
  }
  const long file_index = std::strtol(file_text.c_str(), nullptr, 10);
  // Text that is not hexadecimal leaves the zero hash, which names no torrent.
  lt::sha1_hash id;
  if (!parse_info_hash_hex(hash_text, id)) id.clear();

  lt::torrent_handle handle;
  std::shared_ptr<const lt::torrent_info> info;
  try {
    handle = m_ses.find_torrent(id);
    info = handle.torrent_file();
  } catch (const std::exception&) {
    info.reset();
  }
  if (!info) {
    send_empty(conn, "404 Not Found");
    return true;
  }
  const lt::file_storage& files = info->files();
  if (file_index < 0 || file_index >= files.num_files()) {
    send_empty(conn, "400 Bad Request");
    return true;
  }
  const lt::file_index_t index(static_cast<int>(file_index));
  const std::int64_t size = files.file_size(index);
  const byte_range range = parse_byte_range(mg_get_header(conn, "Range"), size);
  if (range.status == range_status::unsatisfiable) {
    send_unsatisfiable(conn, size);
    return true;
  }
  const bool partial = range.status == range_status::partial;
  const std::int64_t length = range.last - range.first + 1;
  const char* content_type = mg_get_builtin_mime_type(files.file_name(index).to_string().c_str());

  // A HEAD request gets the header lines alone and waits for nothing.
  const bool head = is_head_request(request);
  std::unique_ptr<piece_range_reader> reader;
  std::optional<waiting_slot> slot;
  if (length > 0 && !head) {
    if (!range_is_downloaded(handle, files, static_cast<int>(file_index), range.first, length)) {
      slot.emplace(m_waiting, m_waiting_limit.load());
      if (!slot->held()) {
        send_busy(conn);
        return true;
      }
    }
    if (m_requests == nullptr) {
      send_internal_error(conn, "no piece requests");
      return true;
    }
    piece_reader_options options;
    options.piece_timeout = m_piece_timeout;
    try {
      reader = std::make_unique<piece_range_reader>(handle, files, static_cast<int>(file_index),
                                                    range.first, length, *m_requests, options);
    } catch (const std::out_of_range&) {
      send_unsatisfiable(conn, size);
      return true;
    } catch (const std::exception& e) {
      send_internal_error(conn, e.what());
      return true;
    } catch (...) {
      send_internal_error(conn, nullptr);
      return true;
    }
  }

  mg_printf(
      conn, "HTTP/1.1 %s\r\nContent-Length: %lld\r\nContent-Type: %s\r\nAccept-Ranges: bytes\r\n",
      partial ? "206 Partial Content" : "200 OK", static_cast<long long>(length), content_type);
  write_cors_headers(conn);
  if (partial) {
    mg_printf(conn, "Content-Range: bytes %lld-%lld/%lld\r\n\r\n",
              static_cast<long long>(range.first), static_cast<long long>(range.last),
              static_cast<long long>(size));
  } else {
    mg_printf(conn, "\r\n");
  }

  if (reader) {
    for (;;) {
      const piece_chunk chunk = reader->next();
      if (!chunk.buffer || chunk.length < 1) break;
      if (!send_bytes(conn, chunk.buffer.get() + chunk.offset, chunk.length)) break;
    }
  }
  return true;
}

}  // namespace libtorrent
