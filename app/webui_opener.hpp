#pragma once
// Bringing the web UI to the user in the default browser, and handing torrents
// named on the command line (or by a second start) to the session host.
//
// The browser is started by linux_platform. The free functions that
// take a web_session run on the main thread (start-up and the window procedure).
#include <functional>
#include <string>
#include <system_error>

#include <spdlog/logger.h>

class linux_platform;
class platform_api;
class web_session;
class webui_launcher;
struct webui_sites;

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
// the local credentials, through the platform's URL opener (on the thread the
// launcher answers on). Main thread or the alert thread.
void open_webui_in_browser(web_session& host, webui_launcher& launcher, platform_api& platform,
                           const webui_sites& sites, bool automatic, bool first_run,
                           const std::string& media);

// The opener's launches of the remote entry as its navigation metrics (surface
// "external"): the attempt before the opener starts, and "shell_execute_failed"
// when it could not open the page; other URLs send none. Any thread: this is
// linux_platform's launch observer.
void report_browser_navigation(const webui_sites& sites, const std::string& url, bool failed);

// Embedded mode: asks the launcher for the entry base and hands the entry URL to
// `consume` (on the thread the launcher answers on). Main thread.
void open_webui_embedded(web_session& host, webui_launcher& launcher, const webui_sites& sites,
                         bool first_run, const std::string& media,
                         std::function<void(std::string url)> consume);

// Opens a page in the default browser through the platform's opener. A failure,
// at once or when the opener answers, is logged at critical on `log`
// ("LaunchBrowser"), shown as a notification, reported with `label`, and then
// handed to `failed` (when set; it may run on the opener's watcher thread).
void open_url_in_default_browser(const std::string& url, const std::string& label,
                                 linux_platform& platform,
                                 const std::shared_ptr<spdlog::logger>& log,
                                 std::function<void()> failed = {});

// Makes a torrent argument independent of the working folder: a path that is not
// absolute is joined to `folder`; a "file://" URI becomes its (percent-decoded)
// path; magnet links and URLs stay as they are.
std::string absolute_torrent_argument(const std::string& argument, const std::string& folder);

// Adds a magnet link, an http(s) URL or a ".torrent" file to the host, for the
// add dialog (tag 44) unless "gui.show_add_torrent_dialog" is 0 (tag 43, added at
// once); with the dialog, and no web UI client polling, the web UI is opened so
// the user sees it. Links go through the web API's add by URL, which fetches an
// http(s) URL in the background.
void add_torrent_from_command_line(web_session& host, const std::string& text);
