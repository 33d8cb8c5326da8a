#pragma once
// Bringing the web UI to the user in the default browser, and handing torrents
// named on the command line (or by a second start) to the session host.
//
// The browser is started by linux_platform. add_torrent_from_command_line runs on
// the main thread (start-up and the window procedure).
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <spdlog/logger.h>

namespace pelmo::platform {
class linux_platform;
class platform_api;
}  // namespace pelmo::platform

namespace pelmo::host {
class web_session;
}  // namespace pelmo::host

namespace pelmo::app {

class webui_launcher;
struct webui_sites;

// The local API user's name and a single-use launch code for its password, as the
// host's local_api_credentials() gives them.
using local_login = std::pair<std::string, std::string>;

// The input of make_webui_entry_url.
struct webui_entry_request {
  std::string base;
  std::string version;
  std::string context_id;
  bool include_context_id = false;
  std::string local_user;
  std::string local_password;
  std::string media;  // a 40-digit info-hash to open in the player, or empty
  bool first_run = false;
};

// Letters, digits and "-._~" stay; every other byte becomes %XX (upper case).
std::string url_query_escape(const std::string& text);
// base (trailing "/" removed) + "/gui/index.html" + "?v=..[&context_id=..][&firstrun=1]
// [&media=..]&localauth=user:password", each key and value escaped. The local
// credentials go into the query only for this machine's web server; for any other
// site they go into the fragment ("#localauth=..."), which the browser keeps to
// itself: that site and its logs never see them.
std::string make_webui_entry_url(const webui_entry_request& request);

// The entry URL on this machine's web server.
std::string local_webui_url(int port, const std::string& user, const std::string& password,
                            bool first_run, const std::string& media);

// Browser mode: asks the launcher for the entry base and opens the entry URL, with
// `login`, through the platform's URL opener (on the thread the launcher answers
// on); a failure to start the browser is logged on `log` ("LaunchWebUI"). Main
// thread or the alert thread.
void open_webui_in_browser(const local_login& login, const std::shared_ptr<spdlog::logger>& log,
                           webui_launcher& launcher, pelmo::platform::platform_api& platform,
                           const webui_sites& sites, bool automatic, bool first_run,
                           const std::string& media);

// The opener's launches of the remote entry as its navigation metrics (surface
// "external"): the attempt before the opener starts, and "shell_execute_failed"
// when it could not open the page; other URLs send none. Any thread: this is
// linux_platform's launch observer.
void report_browser_navigation(const webui_sites& sites, const std::string& url, bool failed);

// Embedded mode: asks the launcher for the entry base and hands the entry URL, with
// `login`, to `consume` (on the thread the launcher answers on). Main thread.
void open_webui_embedded(const local_login& login, webui_launcher& launcher,
                         const webui_sites& sites, bool first_run, const std::string& media,
                         std::function<void(std::string url)> consume);

// Opens a page in the default browser through the platform's opener. A failure,
// at once or when the opener answers, is logged at critical on `log`
// ("LaunchBrowser"), shown as a notification, reported with `label`, and then
// handed to `failed` (when set; it may run on the opener's watcher thread).
void open_url_in_default_browser(const std::string& url, const std::string& label,
                                 pelmo::platform::linux_platform& platform,
                                 const std::shared_ptr<spdlog::logger>& log,
                                 std::function<void()> failed = {});

// Makes a torrent argument independent of the working folder: a path that is not
// absolute is joined to `folder`; a "file://" URI becomes its (percent-decoded)
// path; magnet links and URLs stay as they are.
std::string absolute_torrent_argument(const std::string& argument, const std::string& folder);

// Hands a magnet link or an http(s) URL to the host's add_torrent_link, anything
// else to its add_torrent_file (a ".torrent" file's path).
void add_torrent_from_command_line(pelmo::host::web_session& host, const std::string& text);

}  // namespace pelmo::app
