#pragma once
// The embedded browser view that shows the web UI inside the main window, and the
// navigation state that carries an entry URL from the web UI launcher (any
// thread) to the view (main thread): post_webui_navigation() posts it to the
// main window as WM_APP+1005, handle_webui_navigation() navigates, and
// fallback_to_local_webui() switches once to the local web server when a remote
// entry cannot be shown.
//
// The view itself is an embedded_view back-end. This platform has no real one:
// creation fails and the program runs in browser mode. Tests use a headless
// back-end whose navigation is an HTTP GET.
//
// Threads: everything here but post_webui_navigation() runs on the main thread,
// and so do the back-end's completions. post_webui_navigation() touches the
// view only by posting; the one shared field it writes is the pending flag.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/webui_entry_policy.hpp"

namespace pelmo::platform {
class main_loop;
}  // namespace pelmo::platform

namespace pelmo::app {

struct view_rect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
};

struct embedded_view_settings {
  bool default_context_menus = false;
  bool default_script_dialogs = false;
  bool dev_tools = false;
  bool host_objects = false;
  bool built_in_error_page = false;
  bool script = true;
  bool status_bar = false;
  bool web_messages = false;
  bool zoom_control = false;
};

// A browser view back-end. Completions are called later on the main thread.
class embedded_view {
 public:
  using completion = std::function<void(bool success)>;
  virtual ~embedded_view() = default;
  // Starts creating the view in the parent window; `created` follows. False
  // when creation cannot even start.
  virtual bool create(completion created) = 0;
  virtual void apply_settings(const embedded_view_settings& settings) = 0;
  virtual bool set_bounds(const view_rect& rect) = 0;
  virtual bool set_visible(bool visible) = 0;
  virtual void open_dev_tools() = 0;
  // False when the navigation could not be dispatched; else `completed` follows.
  virtual bool navigate(const std::string& url, completion completed) = 0;
  virtual bool navigate_to_string(const std::string& html, completion completed) = 0;
  // The parent window's client area is to be redrawn.
  virtual void invalidate() = 0;
};

// Makes the back-end; null when there is none.
using embedded_view_factory = std::function<std::unique_ptr<embedded_view>()>;

class EmbeddedBrowserHandler {
 public:
  virtual ~EmbeddedBrowserHandler() = default;
  virtual void on_browser_ready() {}
  virtual void on_navigation_completed(bool) {}
};

// The shell's handler: when the view is ready it opens the web UI
// (`show_webui` with automatic, first run and restore all false); a failed
// remote navigation falls back once to the local web UI.
class shell_browser_handler : public EmbeddedBrowserHandler {
 public:
  explicit shell_browser_handler(std::function<void()> show_webui)
      : m_show_webui(std::move(show_webui)) {}
  void on_browser_ready() override;
  void on_navigation_completed(bool success) override;

 private:
  std::function<void()> m_show_webui;
};

struct webui_navigation_request {
  std::string url;
  std::string fallback_url;
  bool show = false;
  bool report_metrics = false;
};

// The loader page shown before the web UI and after closing.
extern const char* const embedded_loader_page;

// The process-wide shell state the view host reads and writes.
struct embedded_shell {
  std::shared_ptr<spdlog::logger> log;  // "webui-entry"; may be empty
  webui_sites sites;
  pelmo::platform::main_loop* window = nullptr;  // the main window's loop; null when gone
  std::function<void()> show_window;             // restore the main window (SW_RESTORE)
};
void set_embedded_shell(embedded_shell shell);

bool create_embedded_browser(const embedded_view_factory& factory, EmbeddedBrowserHandler* handler,
                             bool developer_tools);
bool embedded_browser_navigate(const std::string& url);
bool embedded_browser_resize(const view_rect& rect);
bool embedded_browser_show(bool visible);
void close_embedded_browser();
bool embedded_browser_exists();

// Any thread: carries `url` to the main window with the show flag and fallback.
void post_webui_navigation(const std::string& url, bool show, const std::string& fallback_url);
// Main thread, for WM_APP+1005: takes ownership of the request (may be 0).
void handle_webui_navigation(std::intptr_t request);
void fallback_to_local_webui(const std::string& reason);

// Navigation state (main thread, except the pending flag).
extern std::string embedded_fallback_url;
extern bool embedded_remote_navigation;
extern bool embedded_report_metrics;
extern bool embedded_webui_shown;
extern std::atomic<bool> embedded_navigation_pending;

}  // namespace pelmo::app
