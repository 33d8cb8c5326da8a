/*
 * Hosts one embedded web view made by a factory and routes web UI navigations to it. Posting
 * threads call post_webui_navigation, which heap-allocates a request and posts its pointer to the
 * main window. The main thread's handle_webui_navigation takes ownership and navigates. When a
 * remote https navigation cannot start, or fails later, it falls back to the fallback URL. The
 * namespace-level variables carry the current navigation's state between these steps and the
 * view's completion callbacks. The shell is copied under a mutex, while the host is used on the
 * main thread.
 */
#include "app/embedded_browser.hpp"

#include <mutex>

#include "app/main_window.hpp"
#include "app/mirrel_profile.hpp"
#include "platform/main_loop.hpp"

namespace pelmo::app {

const char* const embedded_loader_page =
    "<html><head><style>.loader{  height: 120px;  width: 120px;  bottom: 0;  left: 0;  right: 0;  "
    "top: 0;  margin: auto;  position: absolute;}</style></head><body><div class=\"loader\">  "
    "Please stand by while we load the page.</div></body></html>";

// The fallback URL of the latest navigation handled, which fallback_to_local_webui navigates to.
std::string embedded_fallback_url;
bool embedded_remote_navigation = false;
// Cleared once the navigation's outcome is handled, so later completions report no further metric.
bool embedded_report_metrics = false;
bool embedded_webui_shown = false;
// Cleared both when posting fails and when the main thread takes the message.
std::atomic<bool> embedded_navigation_pending{false};

namespace {

struct embedded_browser_host {
  std::unique_ptr<embedded_view> view;
  bool developer_tools = false;
  EmbeddedBrowserHandler* handler = nullptr;
  bool controller = false;  // the view exists (its creation completed)
};

// The one host; main thread only.
std::unique_ptr<embedded_browser_host> host;

// The shell's state; the loop pointer is read by posting threads.
std::mutex shell_mutex;
embedded_shell shell;

// Returns a copy, so callers use the window and callbacks without holding the lock.
embedded_shell shell_copy() {
  std::lock_guard<std::mutex> lock(shell_mutex);
  return shell;
}

// An empty reason records an attempt, and any other reason a failure.
void report(int stage, const std::string& reason) {
  webui_entry_metric metric;
  metric.stage = stage;
  metric.result = reason.empty() ? webui_entry_result::attempt : webui_entry_result::failed;
  metric.entry_mode = mirrel::entry_target;
  metric.surface = "embedded";
  metric.failure_reason = reason;
  post_webui_entry_metric(metric);
}

void on_view_created(bool success) {
  // Ignores failed creation, a repeated callback and a callback that arrives after the host was
  // closed.
  if (!host || !success || host->controller) return;
  host->controller = true;
  embedded_view_settings settings;
  settings.dev_tools = host->developer_tools;
  host->view->apply_settings(settings);
  if (host->developer_tools) host->view->open_dev_tools();
  // Ready once the loader page has loaded, or failed to.
  host->view->navigate_to_string(embedded_loader_page, [](bool) {
    // The host may have been closed before the loader page finished.
    if (!host) return;
    host->view->invalidate();
    if (host->handler) host->handler->on_browser_ready();
  });
}

}  // namespace

void set_embedded_shell(embedded_shell s) {
  std::lock_guard<std::mutex> lock(shell_mutex);
  shell = std::move(s);
}

bool create_embedded_browser(const embedded_view_factory& factory, EmbeddedBrowserHandler* handler,
                             bool developer_tools) {
  if (host) return true;
  auto view = factory ? factory() : nullptr;
  // A missing factory or a null view leaves host empty, so a later call can try again.
  if (!view) return false;
  host = std::make_unique<embedded_browser_host>();
  host->view = std::move(view);
  host->developer_tools = developer_tools;
  host->handler = handler;
  if (host->view->create(on_view_created)) return true;
  // A view whose creation could not start is dropped with its host.
  close_embedded_browser();
  return false;
}

bool embedded_browser_exists() { return host != nullptr; }

bool embedded_browser_navigate(const std::string& url) {
  if (!host || !host->controller || url.empty()) return false;
  return host->view->navigate(url, [](bool success) {
    if (!host) return;
    host->view->invalidate();
    if (host->handler) host->handler->on_navigation_completed(success);
  });
}

bool embedded_browser_resize(const view_rect& rect) {
  return host && host->controller && host->view->set_bounds(rect);
}

bool embedded_browser_show(bool visible) {
  return host && host->controller && host->view->set_visible(visible);
}

void close_embedded_browser() {
  if (!host) return;
  if (host->controller) host->view->navigate_to_string(embedded_loader_page, [](bool) {});
  host.reset();
}

void post_webui_navigation(const std::string& url, bool show, const std::string& fallback_url) {
  const auto s = shell_copy();
  auto request = std::make_unique<webui_navigation_request>();
  request->url = url;
  request->fallback_url = fallback_url;
  request->show = show;
  request->report_metrics = is_remote_entry_url(url, s.sites);
  if (request->report_metrics) report(webui_entry_stage::navigation, "");
  const bool report_metrics = request->report_metrics;
  if (s.window && s.window->post(main_window_msg::navigate, 0,
                                 reinterpret_cast<std::intptr_t>(request.get()))) {
    // The pointer travels as an integer in the message, and handle_webui_navigation deletes it.
    // When posting fails, the unique_ptr frees the request here.
    request.release();  // the message owns it now
    return;
  }
  embedded_navigation_pending = false;
  if (report_metrics) report(webui_entry_stage::navigation, "post_message_failed");
}

void handle_webui_navigation(std::intptr_t message_request) {
  embedded_navigation_pending = false;
  std::unique_ptr<webui_navigation_request> request(
      reinterpret_cast<webui_navigation_request*>(message_request));
  if (!request) return;
  embedded_fallback_url = request->fallback_url;
  embedded_remote_navigation = request->url.compare(0, 8, "https://") == 0;
  embedded_report_metrics = request->report_metrics;
  embedded_webui_shown = embedded_browser_navigate(request->url);
  if (!embedded_webui_shown && embedded_remote_navigation && !embedded_fallback_url.empty())
    fallback_to_local_webui("webview_navigation_dispatch_failed");
  if (embedded_webui_shown && request->show) {
    const auto s = shell_copy();
    if (s.show_window) s.show_window();
    embedded_browser_show(true);
  }
}

void fallback_to_local_webui(const std::string& reason) {
  const bool metered = embedded_report_metrics;
  if (metered) report(webui_entry_stage::navigation, reason);
  const auto s = shell_copy();
  if (s.log) s.log->warn("webui_entry navigation=failed fallback_reason={}", reason);
  embedded_report_metrics = false;
  embedded_remote_navigation = false;
  // With an empty fallback URL embedded_browser_navigate returns false. The local_fallback metric
  // is then reported when the navigation was metered.
  embedded_webui_shown = embedded_browser_navigate(embedded_fallback_url);
  if (metered && !embedded_webui_shown) report(webui_entry_stage::local_fallback, reason);
}

void shell_browser_handler::on_browser_ready() {
  if (m_show_webui) m_show_webui();
}

// Success ends metering. A failed remote navigation with a fallback URL falls back. Any other
// metered failure is reported once and metering ends.
void shell_browser_handler::on_navigation_completed(bool success) {
  if (success) {
    embedded_report_metrics = false;
  } else if (embedded_remote_navigation && !embedded_fallback_url.empty()) {
    fallback_to_local_webui("webview_navigation_failed");
  } else if (embedded_report_metrics) {
    report(webui_entry_stage::navigation, "webview_navigation_failed");
    embedded_report_metrics = false;
  }
}

}  // namespace pelmo::app
