#include "app/webui_opener.hpp"

#include "platform/detached_process.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/torrent_info.hpp>

#include "app/background_jobs.hpp"
#include "app/single_instance.hpp"
#include "session/ascii.hpp"
#include "session/file_helpers.hpp"
#include "session/host/web_session.hpp"
#include "session/system_info.hpp"
#include "storage/torrent_tags.hpp"

extern char** environ;

namespace {

bool begins_with(const std::string& text, const char* prefix) {
  return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

bool is_hex_info_hash(const std::string& text) {
  if (text.size() != 40) return false;
  for (unsigned char c : text)
    if (!std::isxdigit(c)) return false;
  return true;
}

// The scheme, lower-cased; empty when the text does not start with one.
std::string url_scheme(const std::string& url) {
  std::string scheme;
  for (unsigned char c : url) {
    if (c == ':') return scheme;
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return {};
    if (scheme.empty() && !std::isalpha(c)) return {};
    scheme.push_back(ascii_lower(static_cast<char>(c)));
  }
  return {};
}

// Adds the ".torrent" file at `path` with the web API's parameters for `mode`.
void add_torrent_file(web_session& host, const std::string& path, int mode) {
  const auto log = host.loggers().get("kavri");
  lt::add_torrent_params params = host.webui().make_add_params(mode);
  lt::error_code ec;
  auto info = std::make_shared<lt::torrent_info>(path, ec);
  if (!ec) {
    params.ti = std::move(info);
    log->info("Adding torrent {} from the command line",
              info_hash_hex(torrent_id(params.ti->info_hashes())));
    if (host.resume().add_torrent(std::move(params), ec)) return;
  }
  log->error("Failed to add torrent from command line: {}", ec.message());
  // The web UI lists it with the other failed adds, so the user learns of it.
  host.history().record_add_error(ec, path);
}

}  // namespace

std::string url_query_escape(const std::string& text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

std::string make_webui_entry_url(const webui_entry_request& request) {
  std::string url = request.base;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/gui/index.html";
  std::vector<std::pair<std::string, std::string>> query;
  query.emplace_back("v", request.version);
  if (request.include_context_id && !request.context_id.empty())
    query.emplace_back("context_id", request.context_id);
  if (request.first_run) query.emplace_back("firstrun", "1");
  if (is_hex_info_hash(request.media)) query.emplace_back("media", request.media);
  query.emplace_back("localauth", request.local_user + ":" + request.local_password);
  char separator = '?';
  for (const auto& [key, value] : query) {
    url += separator;
    url += url_query_escape(key) + "=" + url_query_escape(value);
    separator = '&';
  }
  return url;
}

std::string local_webui_url(int port, const std::string& user, const std::string& password,
                            bool first_run, const std::string& media) {
  webui_entry_request request;
  request.base = "http://127.0.0.1:" + std::to_string(port);
  request.version = app_version();
  request.context_id = webui_entry_context_id();
  request.local_user = user;
  request.local_password = password;
  request.media = media;
  request.first_run = first_run;
  return make_webui_entry_url(request);
}

url_opener::url_opener() {
  const char* command = std::getenv("PELMO_OPENER");
  m_command = command && *command ? command : "xdg-open";
}

bool url_opener::open(const std::string& url, std::error_code& ec) const {
  ec.clear();
  const std::string scheme = url_scheme(url);
  if (scheme != "http" && scheme != "https" && scheme != "file") {
    ec = std::make_error_code(std::errc::protocol_not_supported);
    return false;
  }
  // The opener (and the browser it may start) gets none of our descriptors.
  const pid_t pid = spawn_detached({m_command, url}, true, ec);
  if (pid < 0) return false;
  // Nobody waits for the opener's answer.
  reap_in_background(pid);
  return true;
}

void open_webui_in_browser(web_session& host, const url_opener& opener,
                           const std::shared_ptr<spdlog::logger>& log, bool first_run,
                           const std::string& media) {
  const auto [user, password] = host.local_api_credentials("");
  const std::string url =
      local_webui_url(host.server().first_port(), user, password, first_run, media);
  std::error_code ec;
  if (!opener.open(url, ec) && log)
    log->critical("Can't invoke browser for user interface - {}", ec.message());
}

std::string absolute_torrent_argument(const std::string& argument, const std::string& folder) {
  if (is_magnet_argument(argument) || is_web_argument(argument) || begins_with(argument, "/") ||
      folder.empty())
    return argument;
  return folder.back() == '/' ? folder + argument : folder + "/" + argument;
}

void add_torrent_from_command_line(web_session& host, const std::string& text,
                                   background_jobs& fetches) {
  const auto log = host.loggers().get("kavri");
  const bool show_dialog = host.settings().get_int("gui.show_add_torrent_dialog", 1) != 0;
  const int mode = show_dialog ? torrent_tags::webui_dialog : torrent_tags::webui;
  if (is_magnet_argument(text) || is_web_argument(text)) {
    // The web API's add by URL, which lists a link it cannot add with the failed
    // adds. The link itself may carry a passkey: it is not logged.
    log->info("Adding torrent from a link given on the command line");
    lt::marrowin_webui& webui = host.webui();
    if (is_magnet_argument(text))
      webui.add_torrent_by_url(text, mode);
    else  // fetching takes a while, and this thread pumps the engine's alerts
      fetches.run([&webui, text, mode] { webui.add_torrent_by_url(text, mode); });
  } else {
    add_torrent_file(host, text, mode);
  }
  // With the add dialog the user confirms the torrent in the web UI.
  if (show_dialog && !host.webui().polled_recently()) host.launch_webui(false, false, "");
}
