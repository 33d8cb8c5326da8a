/*
 * Answers HTTP requests below /gui/ for the web UI: static files, the token page that hands out
 * the API token and may turn a launch code into a session cookie, and the API. An API request's
 * action is looked up in a table of member handlers, a list query adds rows, and both are
 * serialised into one JSON answer. Every exception thrown while answering ends as a 503 or 500
 * answer, so the client always gets a reply. The version, product, context id and peer id texts
 * share one mutex; the time of the last poll is kept atomically for polled_recently.
 */
#include "webui/marrowin_webui.hpp"

#include <cctype>
#include <chrono>
#include <cstring>
#include <exception>
#include <random>
#include <utility>

#include <strings.h>

#include <civetweb.h>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_flags.hpp>

#include "engine/torrent_id.hpp"
#include "serving/http_answer.hpp"
#include "serving/http_server.hpp"
#include "session/ascii.hpp"
#include "session/data_paths.hpp"
#include "session/utf_text.hpp"
#include "session/waiting_folders.hpp"
#include "session/web_text.hpp"
#include "storage/torrent_tags.hpp"
#include "webui/append_format.hpp"
#include "webui/folder_opener.hpp"
#include "webui/webui_files.hpp"

namespace pelmo::webui {

namespace {

// The methods named in the answer to a CORS preflight request.
const std::vector<std::string> api_methods = {"GET", "POST", "PUT", "DELETE"};

// The steady clock does not jump with wall-clock changes, so differences between these values are
// real elapsed time.
std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Every answer of the API and the token page: they carry the token or the
// client's state, so no cache keeps them and no link the UI follows is sent the
// address (which may hold the token) as its Referer.
pelmo::serving::http_answer& private_headers(pelmo::serving::http_answer& answer) {
  return answer.header("Cache-Control", "no-store").header("Referrer-Policy", "no-referrer");
}

// An action refused before it did anything, which its caller may send again.
void send_busy(mg_connection* conn, const std::string& reason) {
  // Retry-After tells the client when to send the action again; the reason is the refusal's own
  // text.
  pelmo::serving::http_answer answer("503 Service Unavailable");
  answer.header("Content-Type", "text/plain")
      .header("Retry-After", std::to_string(fetch_wait_refused::retry_after_seconds));
  private_headers(answer.cors()).content_length_here().send(conn, reason);
}

void send_redirect(mg_connection* conn) {
  pelmo::serving::http_answer("301 Moved Permanently")
      .cors()
      .content_length_here()
      .header("Location", "/gui/index.html")
      .send(conn);
}

// The decoded action may hold line breaks; they must not end the header line.
std::string header_safe(std::string text) {
  for (char& c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) c = '?';
  }
  return text;
}

// Only 1 to 32 letters, digits, '-' or '_' pass; anything else makes set_product drop the product
// as well.
bool is_context_id(const std::string& id) {
  if (id.empty() || id.size() > 32) return false;
  for (char c : id) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

}  // namespace

marrowin_webui::marrowin_webui(lt::session& ses, std::shared_ptr<spdlog::logger> logger,
                               pelmo::storage::save_settings_interface& settings,
                               external_task_handler& tasks, pelmo::storage::auto_load& autoload,
                               pelmo::storage::torrent_history& history,
                               pelmo::storage::torrent_adder& adder,
                               pelmo::serving::auth_interface& authenticator,
                               const pelmo::serving::http_server& server, options choices)
    : m_ses(ses),
      m_logger(logger ? std::move(logger) : std::make_shared<spdlog::logger>("webui")),
      m_autoload(autoload),
      m_auth(authenticator),
      m_server(server),
      m_settings(settings),
      m_tasks(tasks),
      m_history(history),
      m_adder(adder),
      m_open_folder(choices.open_folder ? std::move(choices.open_folder)
                                        : folder_opener(&open_folder_in_desktop)),
      m_bind_port_address(std::move(choices.bind_port_address)),
      m_url_fetch_timeout(choices.url_fetch_timeout),
      m_folder_walk_limits(choices.folder_walks),
      m_held_trackers(std::move(choices.held_trackers)),
      m_url_fetcher(
          std::make_unique<url_fetcher>(max_url_fetches, max_waiting_url_fetches, m_logger)) {
  // What the add dialog of runs that ended left behind.
  const int removed = pelmo::session::remove_stale_waiting_folders();
  // Logged only when folders were actually removed.
  if (removed > 0) m_logger->info("Removed {} empty add dialog folders of earlier runs", removed);
}

void marrowin_webui::send_refusal(mg_connection* conn, const std::string& status,
                                  const std::string& reason) {
  pelmo::serving::http_answer answer(status);
  // Content-Type only when there is a body; "Connection: close" ends the connection after the
  // refusal.
  if (!reason.empty()) answer.header("Content-Type", "text/plain");
  private_headers(answer.cors())
      .content_length_here()
      .header("Connection", "close")
      .send(conn, reason);
}

bool marrowin_webui::handle_http(mg_connection* conn, const mg_request_info* request) {
  // Prefers local_uri, with request_uri as the fallback; when both are missing the path is empty
  // and fails the /gui/ test below.
  const char* raw_path = request->local_uri ? request->local_uri : request->request_uri;
  const std::string path = raw_path ? raw_path : "";
  const char* query = request->query_string;

  // /gui, and /gui/ without a query, go to the UI's index page; /gui/ with a query is an API call.
  if (path == "/gui" || (path == "/gui/" && !query)) {
    send_redirect(conn);
    return true;
  }
  // Matched case-insensitively; returning false leaves every other path to the server.
  if (!pelmo::session::starts_with_nocase(path, "/gui/")) return false;
  if (pelmo::serving::is_options_request(request)) {
    pelmo::serving::send_preflight_response(conn, api_methods);
    return true;
  }

  try {
    // Every other path below /gui/ is a static UI file.
    if (path != "/gui/" && path != "/gui/token.html") return serve_ui_file(conn, path);

    std::string action;
    // An action that cannot be read (at most 128 bytes) counts as no action.
    if (query && !pelmo::session::read_query_var(query, "action", 128, action)) action.clear();
    const bool ping = action == "ping";

    const pelmo::serving::permissions_interface* permissions = parse_http_auth(conn, m_auth);
    // The web UI's first credentialed request: a launch code becomes a session.
    std::string session_cookie;
    if (!permissions && path == "/gui/token.html")
      permissions = redeem_launch_request(conn, m_auth, session_cookie);
    // Only a ping is let through without credentials.
    if (!permissions && !ping) {
      send_noauth(conn);
      return true;
    }
    if (path == "/gui/token.html") {
      // A ping to the token page without credentials still ends in the 403 here.
      if (!permissions)
        send_noauth(conn);
      else
        send_token_page(conn, session_cookie);
      return true;
    }
    return answer_api(conn, request, permissions, action, ping);
  } catch (const fetch_wait_refused& e) {
    send_busy(conn, e.what());
    return true;
  } catch (const std::exception& e) {
    send_exception(conn, e.what());
    return true;
  } catch (...) {
    send_exception(conn, "unknown exception");
    return true;
  }
}

// The client gets only the fixed failure body; the exception's text goes to the log in printable
// form.
std::string marrowin_webui::action_failure(const std::string& what) {
  m_logger->error("Exception thrown {} ", pelmo::session::printable_log_text(what));
  return webui_failure_body;
}

void marrowin_webui::send_exception(mg_connection* conn, const std::string& what) {
  // Answered so that the client is not left waiting; nothing has been written
  // for this request yet.
  const std::string body = action_failure(what);
  pelmo::serving::http_answer answer("500 Internal Server Error");
  answer.header("Content-Type", "text/plain").content_length_here().header("Connection", "close");
  private_headers(answer.cors()).send(conn, body);
}

bool marrowin_webui::serve_ui_file(mg_connection* conn, const std::string& path) {
  // Drops the five characters of "/gui/", whatever their case, since the prefix matched
  // case-insensitively.
  const std::string file = path.substr(5);
  // Any "..", even inside a name such as "a..b", is refused.
  if (file.find("..") != std::string::npos) {
    send_refusal(conn, "400 Invalid Request (Bad Path)");
    return true;
  }
  const std::string bytes = read_ui_file(file);
  // An empty result means the request is not handled here.
  if (bytes.empty()) return false;
  pelmo::serving::http_answer answer("200 OK");
  answer.content_length_here();
  if (const char* type = mime_type_for(file)) answer.header("Content-Type", type);
  // No other site may frame the UI (clickjacking).
  answer.cors().header("Content-Security-Policy", "frame-ancestors 'self'").send(conn, bytes);
  return true;
}

void marrowin_webui::send_noauth(mg_connection* conn) {
  pelmo::serving::http_answer answer("403 Forbidden");
  private_headers(answer.cors())
      .content_length_here()
      .header("Content-Type", "text/html")
      .send(conn, read_ui_file("noauth.html"));
}

void marrowin_webui::send_token_page(mg_connection* conn, const std::string& session_cookie) {
  // The token goes into a hidden element of the page for the UI to read.
  const std::string token = m_auth.api_token();
  std::vector<char> body;
  append_format(body, "<html><div id='token' style='display:none;'>%s</div></html>", token.c_str());
  pelmo::serving::http_answer answer("200 OK");
  // A cookie is set only when a launch code was redeemed in this request; HttpOnly hides it from
  // scripts and SameSite=Strict keeps other sites' requests from carrying it.
  if (!session_cookie.empty()) {
    answer.header("Set-Cookie", std::string(pelmo::serving::auth::session_cookie_name) + "=" +
                                    session_cookie + "; Path=/; HttpOnly; SameSite=Strict");
  }
  private_headers(answer.cors())
      .content_length_here()
      .header("Content-Type", "text/html")
      .send(conn, std::string_view(body.data(), body.size()));
}

bool marrowin_webui::answer_api(mg_connection* conn, const mg_request_info* request,
                                const pelmo::serving::permissions_interface* permissions,
                                const std::string& action, bool ping) {
  const char* query = request->query_string;
  webui_reply reply = make_webui_reply();
  webui_raw_members rows;
  std::string arg_name;
  std::string arg_value;
  // The request's action is echoed in the reply unless a list is served, which replaces it with
  // the list argument.
  if (!action.empty()) {
    arg_name = "action";
    arg_value = action;
  }
  bool handled = false;
  // The pong is set before the token check, so a ping without a token still gets it.
  if (ping) {
    reply["reply"] = "pong";
    handled = true;
  }

  const bool token_ok = pelmo::serving::auth::check_token(conn, m_auth);
  // A failed token check ends every request except a ping.
  if (!token_ok && !ping) {
    send_refusal(conn, "400 Invalid Request (invalid token)");
    return true;
  }

  if (!action.empty() && !ping) {
    if (action == "add-file") {
      // When the upload is not added, the request ends here without the JSON reply.
      if (!add_uploaded_torrent(conn, permissions)) return true;
      handled = true;
    } else {
      // An unknown action leaves handled false, which adds the notice header below.
      handled = dispatch_action(action, reply, query, permissions);
    }
  }

  // The list needs the token as well: a ping is let through without one only to
  // answer the ping.
  bool listed = false;
  std::string list_arg;
  // Lists only when "list" starts with a number above zero; "list=0" or text does not list.
  if (permissions && token_ok && pelmo::session::read_query_var(query, "list", 10, list_arg) &&
      pelmo::session::leading_int(list_arg) > 0) {
    arg_name = "list";
    arg_value = list_arg;
    listed = true;
    list(reply, rows, query, permissions);
  }

  const webui_text body = serialize_webui_reply(reply, rows, arg_name, arg_value);
  pelmo::serving::http_answer answer("200 OK");
  answer.header("Content-Type", "text/plain").content_length_here();
  // Example: "action=foo" without a list answers 200 with "Vesk-Notice: unknown action: foo".
  if (!action.empty() && !handled && !listed)
    answer.header("Vesk-Notice", "unknown action: " + header_safe(action));
  private_headers(answer.cors()).send(conn, body);
  return true;
}

bool marrowin_webui::dispatch_action(const std::string& action, webui_reply& reply,
                                     const char* query,
                                     const pelmo::serving::permissions_interface* permissions) {
  // The table ends at an entry whose name is null; a known action without permissions counts as
  // handled but does nothing.
  for (const action_entry* entry = action_table; entry->name; ++entry) {
    if (action == entry->name) {
      // Without a permission set nothing is allowed.
      if (permissions) (this->*(entry->handler))(reply, query, permissions);
      return true;
    }
  }
  return false;
}

lt::add_torrent_params marrowin_webui::make_add_params(pelmo::storage::torrent_tag tag) const {
  lt::add_torrent_params params;
  // The save path is "." when none is set.
  params.save_path = m_settings.get_str("save_path", ".");
  params.userdata = pelmo::storage::client_data_for_tag(tag);
  params.flags = lt::torrent_flags::update_subscribe;
  // Torrents of the add dialog start in upload mode in a new waiting folder; the others start
  // paused when start_paused is set, otherwise auto-managed.
  if (tag == pelmo::storage::torrent_tags::webui_dialog) {
    params.flags |= lt::torrent_flags::upload_mode;
    // A folder of its own that no one else can write: what is already at a shared
    // temporary path is not the torrent's to move or delete.
    params.save_path = pelmo::session::new_waiting_folder();
  } else if (m_settings.get_int("start_paused", 0) != 0) {
    params.flags |= lt::torrent_flags::paused;
  } else {
    params.flags |= lt::torrent_flags::auto_managed;
  }
  return params;
}

void marrowin_webui::update_peer_id() {
  update_peer_id(m_ses.get_settings().get_str(lt::settings_pack::peer_fingerprint));
}

void marrowin_webui::update_peer_id(std::string id) {
  // The engine makes a fresh peer id per connection from its fingerprint; the web
  // API's id is that fingerprint filled up with random bytes once.
  if (id.size() > 20) id.resize(20);
  std::random_device random;
  while (id.size() < 20) id.push_back(static_cast<char>(random() & 0xff));
  lt::sha1_hash bytes;
  std::memcpy(bytes.data(), id.data(), 20);
  // Only the assignment is locked; the random bytes and the hex text are made outside it.
  std::lock_guard<std::mutex> l(m_text_mutex);
  m_peer_id = pelmo::engine::info_hash_hex(bytes);
}

void marrowin_webui::set_version(const std::string& version) {
  std::lock_guard<std::mutex> l(m_text_mutex);
  m_version = version;
}

void marrowin_webui::set_new_version(const std::string& version) {
  std::lock_guard<std::mutex> l(m_text_mutex);
  m_new_version = version;
}

void marrowin_webui::set_product(const std::string& product, const std::string& context_id) {
  // Only the two products named here, with a valid context id, are kept; otherwise both texts are
  // cleared together.
  const bool known = (product == "kavri" || product == "pelmo") && is_context_id(context_id);
  std::lock_guard<std::mutex> l(m_text_mutex);
  m_product = known ? product : std::string();
  m_context_id = known ? context_id : std::string();
}

std::string marrowin_webui::peer_id() const {
  std::lock_guard<std::mutex> l(m_text_mutex);
  return m_peer_id;
}

std::string marrowin_webui::version() const {
  std::lock_guard<std::mutex> l(m_text_mutex);
  return m_version;
}

std::string marrowin_webui::new_version() const {
  std::lock_guard<std::mutex> l(m_text_mutex);
  return m_new_version;
}

std::string marrowin_webui::product() const {
  std::lock_guard<std::mutex> l(m_text_mutex);
  return m_product;
}

std::string marrowin_webui::context_id() const {
  std::lock_guard<std::mutex> l(m_text_mutex);
  return m_context_id;
}

bool marrowin_webui::polled_recently() const {
  const std::int64_t last = m_last_list_time.load();
  // Zero means no poll has been recorded yet.
  if (last == 0) return false;
  // A poll counts as recent for poll_window_ns nanoseconds after touch_poll_time.
  return steady_now_ns() - last < poll_window_ns;
}

void marrowin_webui::touch_poll_time() { m_last_list_time.store(steady_now_ns()); }

std::string marrowin_webui::read_ui_file(const std::string& relative_path) const {
  // UI files are read below the web data folder.
  return read_webui_file(pelmo::session::web_data_dir(), relative_path);
}

}  // namespace pelmo::webui
