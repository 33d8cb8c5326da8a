/*
 * Builds the web UI's entry URL from a base the launcher delivers and hands it to the browser or
 * to the embedded view. It also reports browser navigation to the remote entry and opens other
 * pages in the default browser with failure reporting. The entry URL carries the version, an
 * optional context id, the first-run flag and an info-hash. The local credentials go into the
 * query only for a loopback base and into the fragment otherwise. Torrent arguments from the
 * command line are made absolute and routed to the session host as links or files.
 */
#include "app/webui_opener.hpp"

#include <cctype>
#include <cstdlib>
#include <memory>
#include <vector>

#include "app/single_instance.hpp"
#include "app/webui_entry_policy.hpp"
#include "app/webui_launcher.hpp"
#include "host/web_session.hpp"
#include "platform/linux_platform.hpp"
#include "platform/platform_api.hpp"
#include "platform/system_notifier.hpp"
#include "session/ascii.hpp"
#include "session/system_info.hpp"
#include "session/ui_language.hpp"
#include "session/web_text.hpp"
#include "telemetry/analytics_reporter.hpp"
#include "telemetry/reporter_slot.hpp"

namespace pelmo::app {

namespace {

bool begins_with(const std::string& text, const char* prefix) {
  return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// This machine's web server, which may see the local credentials.
bool is_local_base(const std::string& base) {
  return begins_with(base, "http://127.0.0.1:") || begins_with(base, "http://localhost:") ||
         begins_with(base, "http://[::1]:");
}

// Exactly 40 hex digits in either case; anything else, such as a magnet link, is left out of the
// URL.
bool is_hex_info_hash(const std::string& text) {
  if (text.size() != 40) return false;
  for (unsigned char c : text)
    if (!std::isxdigit(c)) return false;
  return true;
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
      // High nibble, then low: a space (0x20) becomes "%20" and ":" becomes "%3A".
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
  char separator = '?';
  for (const auto& [key, value] : query) {
    url += separator;
    url += url_query_escape(key) + "=" + url_query_escape(value);
    separator = '&';
  }
  // Since "v" is always added, the separator here is "&". For example, user "u" and password "p"
  // give "...?v=X&localauth=u%3Ap" on a local base and "...?v=X#localauth=u%3Ap" elsewhere.
  url += is_local_base(request.base) ? separator : '#';
  url += "localauth=" + url_query_escape(request.local_user + ":" + request.local_password);
  return url;
}

std::string local_webui_url(int port, const std::string& user, const std::string& password,
                            bool first_run, const std::string& media) {
  webui_entry_request request;
  // A loopback base, so the credentials go into the query; no context id is sent.
  request.base = "http://127.0.0.1:" + std::to_string(port);
  request.version = pelmo::session::app_version();
  request.context_id = pelmo::host::webui_entry_context_id();
  request.local_user = user;
  request.local_password = password;
  request.media = media;
  request.first_run = first_run;
  return make_webui_entry_url(request);
}

namespace {

// The entry URL for a base the launcher delivered.
std::string entry_url_for(const std::string& base, const webui_sites& sites,
                          const std::string& user, const std::string& password,
                          const std::string& media, bool first_run) {
  webui_entry_request request;
  request.base = base;
  request.version = pelmo::session::app_version();
  request.context_id = pelmo::host::webui_entry_context_id();
  // The context id goes only to the built-in target base (remote + "/app"); the product site never
  // gets it.
  request.include_context_id = is_builtin_target_url(base, sites);
  request.local_user = user;
  request.local_password = password;
  request.media = media;
  request.first_run = first_run;
  return make_webui_entry_url(request);
}

}  // namespace

void open_webui_in_browser(const local_login& login, const std::shared_ptr<spdlog::logger>& log,
                           webui_launcher& launcher, pelmo::platform::platform_api& platform,
                           const webui_sites& sites, bool automatic, bool first_run,
                           const std::string& media) {
  const auto& [user, password] = login;
  // Everything but platform is captured by value, because the callback may run later on the
  // launcher's thread; platform must outlive the launch.
  launcher.launch(
      [&platform, sites, user, password, log, automatic, first_run, media](std::string base) {
        // Exceptions from opening the browser are logged and kept inside the launcher's callback.
        try {
          platform.open_url(user, password,
                            entry_url_for(base, sites, user, password, media, first_run), media,
                            log, automatic, first_run);
        } catch (const std::exception& e) {
          if (log) log->critical("Can't invoke browser for user interface - {}", e.what());
        }
      });
}

void report_browser_navigation(const webui_sites& sites, const std::string& url, bool failed) {
  // Only the remote entry page is reported; local or product-site URLs return here.
  if (!is_remote_entry_url(url, sites)) return;
  webui_entry_metric metric;
  metric.stage = webui_entry_stage::navigation;
  metric.result = failed ? webui_entry_result::failed : webui_entry_result::attempt;
  metric.entry_mode = "target_domain_v1";
  metric.surface = "external";
  if (failed) metric.failure_reason = "shell_execute_failed";
  post_webui_entry_metric(metric);
}

void open_webui_embedded(const local_login& login, webui_launcher& launcher,
                         const webui_sites& sites, bool first_run, const std::string& media,
                         std::function<void(std::string url)> consume) {
  const auto& [user, password] = login;
  launcher.launch([sites, user, password, first_run, media, consume](std::string base) {
    consume(entry_url_for(base, sites, user, password, media, first_run));
  });
}

void open_url_in_default_browser(const std::string& url, const std::string& label,
                                 pelmo::platform::linux_platform& platform,
                                 const std::shared_ptr<spdlog::logger>& log,
                                 std::function<void()> failed) {
  // The platform outlives the watcher that may call this.
  const auto on_failure = [&platform, label, log, failed](const std::string& why) {
    if (log) log->critical("Can't invoke browser for user interface - {}", why);
    platform.show_notification(
        0, pelmo::session::localize("User Interface Failure"),
        pelmo::session::localize("Can't launch default browser to present URL"),
        pelmo::platform::notification_kinds::failure_invoke_browser_url, "", "", "");
    if (const auto reporter = pelmo::telemetry::current_analytics_reporter())
      reporter->report_ga_event(false, "browser_url", "launch", label, true);
    if (failed) failed();
  };
  platform.launch_url(url, on_failure, log);
}

std::string absolute_torrent_argument(const std::string& argument, const std::string& folder) {
  // A file manager hands over a file URI ("%u"): it names a local file.
  if (pelmo::session::starts_with_nocase(argument, "file://")) {
    std::string rest = argument.substr(7);
    if (pelmo::session::starts_with_nocase(rest, "localhost/")) rest.erase(0, 9);
    const auto path = pelmo::session::url_decode(rest, pelmo::session::decode_percent_only);
    if (path && !path->empty() && (*path)[0] == '/') return *path;
    return argument;  // another host's file: reported as the path it is
  }
  // Magnet links, web URLs, absolute paths and arguments with no folder to join stay as given.
  if (is_magnet_argument(argument) || is_web_argument(argument) || begins_with(argument, "/") ||
      folder.empty())
    return argument;
  // Joins with exactly one slash: folder "/home/u" and "a.torrent" give "/home/u/a.torrent".
  return folder.back() == '/' ? folder + argument : folder + "/" + argument;
}

void add_torrent_from_command_line(pelmo::host::web_session& host, const std::string& text) {
  if (is_magnet_argument(text) || is_web_argument(text))
    host.add_torrent_link(text);
  else
    host.add_torrent_file(text);
}

}  // namespace pelmo::app
