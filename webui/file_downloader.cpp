#include "webui/file_downloader.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include <civetweb.h>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "engine/torrent_id.hpp"
#include "serving/connection_socket.hpp"
#include "serving/http_answer.hpp"
#include "serving/http_server.hpp"
#include "serving/piece_range_reader.hpp"
#include "session/ascii.hpp"
#include "session/web_text.hpp"
#include "webui/byte_range.hpp"

namespace pelmo::webui {

namespace {

// What a client told that too many answers wait for pieces should wait, in seconds.
constexpr int busy_retry_after = 5;

void send_unsatisfiable(mg_connection* conn, std::int64_t size) {
  pelmo::serving::http_answer("416 Requested Range Not Satisfiable")
      .cors()
      .header("Content-Range", "bytes */" + std::to_string(size))
      .send(conn);
}

void send_busy(mg_connection* conn) {
  pelmo::serving::http_answer("503 Service Unavailable")
      .cors()
      .header("Retry-After", std::to_string(busy_retry_after))
      .send(conn);
}

// The client gets a fixed text: what went wrong inside stays here.
void send_internal_error(mg_connection* conn) {
  pelmo::serving::http_answer("500 Internal Server Error")
      .cors()
      .send(conn, "failed to create piece request");
}

bool torrent_fetches_nothing(const lt::torrent_handle& torrent) {
  try {
    return pelmo::serving::fetches_no_pieces(torrent.status(lt::status_flags_t{}));
  } catch (const std::exception&) {
    return false;  // gone: the reader says so
  }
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

}  // namespace

file_downloader::file_downloader(lt::session& ses, pelmo::serving::file_requests* requests,
                                 pelmo::serving::auth_interface& users,
                                 std::shared_ptr<spdlog::logger> log)
    : m_ses(ses), m_requests(requests), m_auth(users), m_log(std::move(log)) {}

// One answer's state, filled in step by step.
struct file_downloader::answer_plan {
  bool head = false;  // a HEAD request gets the header lines alone and waits for nothing
  lt::sha1_hash id;
  long file_index = 0;
  lt::torrent_handle handle;
  std::shared_ptr<const lt::torrent_info> info;
  std::int64_t size = 0;  // of the file
  byte_range range;
  std::optional<waiting_slot> slot;  // held until the body is written
  int socket = pelmo::serving::write_patience::find_socket;
  std::unique_ptr<pelmo::serving::piece_range_reader> reader;

  std::int64_t length() const { return range.last - range.first + 1; }
};

bool file_downloader::handle_http(mg_connection* conn, const mg_request_info* request) {
  const char* uri = request->local_uri;
  if (uri == nullptr || (!pelmo::session::starts_with_nocase(uri, "/download") &&
                         !pelmo::session::starts_with_nocase(uri, "/proxy")))
    return false;

  if (pelmo::serving::is_options_request(request)) {
    pelmo::serving::send_preflight_response(conn, {"GET"});
    return true;
  }
  answer_plan plan;
  plan.head = pelmo::serving::is_head_request(request);
  if (authorise(conn) && parse(conn, request->query_string, plan) && resolve_file(conn, plan) &&
      pick_range(conn, plan) && wait_for_pieces(conn, plan)) {
    write_answer(conn, plan);
  }
  return true;
}

bool file_downloader::authorise(mg_connection* conn) const {
  const pelmo::serving::permissions_interface* perms = parse_http_auth(conn, m_auth);
  if (perms == nullptr || !perms->allow_get_data()) {
    pelmo::serving::send_forbidden(conn);
    return false;
  }
  return true;
}

bool file_downloader::parse(mg_connection* conn, const char* query, answer_plan& plan) const {
  if (query == nullptr) {
    pelmo::serving::http_answer("400 Bad Request").cors().send(conn);
    return false;
  }
  std::string hash_text = pelmo::session::query_arg(query, "ih");
  if (hash_text.empty()) hash_text = pelmo::session::query_arg(query, "sid");
  const std::string file_text = pelmo::session::query_arg(query, "file");
  if (file_text.empty() || hash_text.size() != 40) {
    pelmo::serving::http_answer("400 Bad Request").cors().send(conn);
    return false;
  }
  plan.file_index = std::strtol(file_text.c_str(), nullptr, 10);
  // Text that is not hexadecimal leaves the zero hash, which names no torrent.
  if (!pelmo::engine::parse_info_hash_hex(hash_text, plan.id)) plan.id.clear();
  return true;
}

bool file_downloader::resolve_file(mg_connection* conn, answer_plan& plan) const {
  try {
    plan.handle = m_ses.find_torrent(plan.id);
    plan.info = plan.handle.torrent_file();
  } catch (const std::exception&) {
    plan.info.reset();
  }
  if (!plan.info) {
    pelmo::serving::http_answer("404 Not Found").cors().send(conn);
    return false;
  }
  const lt::file_storage& files = plan.info->files();
  if (plan.file_index < 0 || plan.file_index >= files.num_files()) {
    pelmo::serving::http_answer("400 Bad Request").cors().send(conn);
    return false;
  }
  plan.size = files.file_size(lt::file_index_t(static_cast<int>(plan.file_index)));
  return true;
}

bool file_downloader::pick_range(mg_connection* conn, answer_plan& plan) const {
  plan.range = parse_byte_range(mg_get_header(conn, "Range"), plan.size);
  if (plan.range.status == range_status::unsatisfiable) {
    send_unsatisfiable(conn, plan.size);
    return false;
  }
  return true;
}

bool file_downloader::wait_for_pieces(mg_connection* conn, answer_plan& plan) {
  if (plan.length() <= 0 || plan.head) return true;
  const lt::file_storage& files = plan.info->files();
  const int file = static_cast<int>(plan.file_index);
  if (!pelmo::serving::range_is_downloaded(plan.handle, files, file, plan.range.first,
                                           plan.length())) {
    // A stopped torrent would never send the pieces: told at once, however many
    // answers wait for pieces of other torrents.
    if (torrent_fetches_nothing(plan.handle)) {
      send_unsatisfiable(conn, plan.size);
      return false;
    }
    plan.slot.emplace(m_waiting, m_waiting_limit.load());
    if (!plan.slot->held()) {
      send_busy(conn);
      return false;
    }
  }
  if (m_requests == nullptr) {
    send_internal_error(conn);
    return false;
  }
  pelmo::serving::piece_reader_options options;
  options.piece_timeout = m_piece_timeout;
  // A client that leaves while its answer waits for pieces frees the worker.
  if (plan.slot) {
    const int socket = pelmo::serving::connection_socket(conn);
    plan.socket = socket;
    if (socket >= 0) options.cancelled = [socket] { return pelmo::serving::peer_gone(socket); };
  }
  try {
    plan.reader = std::make_unique<pelmo::serving::piece_range_reader>(
        plan.handle, files, file, plan.range.first, plan.length(), *m_requests, options);
  } catch (const std::out_of_range&) {
    send_unsatisfiable(conn, plan.size);
    return false;
  } catch (...) {
    // Removed since it was looked up: the answer a moment earlier would have given.
    if (!plan.handle.is_valid()) {
      pelmo::serving::http_answer("404 Not Found").cors().send(conn);
      return false;
    }
    send_internal_error(conn);
    return false;
  }
  return true;
}

void file_downloader::write_answer(mg_connection* conn, answer_plan& plan) {
  const lt::file_storage& files = plan.info->files();
  const lt::file_index_t index(static_cast<int>(plan.file_index));
  const bool partial = plan.range.status == range_status::partial;
  pelmo::serving::http_answer answer(partial ? "206 Partial Content" : "200 OK");
  // A torrent's page or image is shown, never run as a page of this site: its
  // script would read the token page and call the web API as the user.
  answer.content_length_here()
      .header("Content-Type", mg_get_builtin_mime_type(files.file_name(index).to_string().c_str()))
      .header("Accept-Ranges", "bytes")
      .header("X-Content-Type-Options", "nosniff")
      .header("Content-Security-Policy", "sandbox")
      .cors();
  if (partial) {
    answer.header("Content-Range", "bytes " + std::to_string(plan.range.first) + "-" +
                                       std::to_string(plan.range.last) + "/" +
                                       std::to_string(plan.size));
  }
  answer.send_head(conn, plan.length());

  if (!plan.reader) return;
  pelmo::serving::write_patience patience;
  patience.readers = &m_paused;
  patience.socket = plan.socket;
  for (;;) {
    const pelmo::serving::piece_chunk chunk = plan.reader->next();
    if (!chunk.buffer || chunk.length < 1) break;
    // A failed write ends the answer: the client left, or paused for too long.
    const int r = pelmo::serving::write_body(conn, chunk.buffer.get() + chunk.offset,
                                             static_cast<std::size_t>(chunk.length), &patience);
    if (r < 0) {
      if (m_log)
        m_log->info("interrupted ({}) errno: ({}) {}", r, -r, std::system_category().message(-r));
      break;
    }
  }
}

}  // namespace pelmo::webui
