#include "session/default_browser.hpp"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "session/background_jobs.hpp"
#include "session/command_output.hpp"

namespace pelmo::session {

namespace {

// Asked in the background at start: a slow desktop is given its time.
constexpr std::chrono::milliseconds browser_query_deadline{10000};

std::mutex browser_mutex;
command_runner browser_runner;
std::optional<std::string> remembered_browser;
bool browser_asked = false;
// Held by the program until its start-up work is done.
bool browser_held = false;
// Set by the hold until the answer of the question started after it is in.
bool browser_awaited = false;
std::vector<std::function<void()>> browser_waiters;
// A new runner starts over: an answer of the one before it is dropped.
std::uint64_t browser_generation = 0;

bool run_xdg_settings(const std::vector<std::string>& argv, std::string& output) {
  return run_command_output(argv, output, browser_query_deadline);
}

struct desktop_entry_name {
  const char* desktop_id;
  const char* name;
};

const desktop_entry_name known_browsers[] = {
    {"microsoft-edge.desktop", "Edge"},
    {"microsoft-edge-beta.desktop", "Edge"},
    {"microsoft-edge-dev.desktop", "Edge"},
    {"com.microsoft.Edge.desktop", "Edge"},
    {"google-chrome.desktop", "Chrome"},
    {"google-chrome-beta.desktop", "Chrome"},
    {"google-chrome-unstable.desktop", "Chrome"},
    {"com.google.Chrome.desktop", "Chrome"},
    {"firefox.desktop", "FireFox"},
    {"firefox-esr.desktop", "FireFox"},
    {"firefox_firefox.desktop", "FireFox"},
    {"org.mozilla.firefox.desktop", "FireFox"},
    {"opera.desktop", "Opera"},
    {"com.opera.Opera.desktop", "Opera"},
};

// Takes what waited for the awaited answer; under browser_mutex.
std::vector<std::function<void()>> take_browser_waiters() {
  browser_awaited = false;
  return std::exchange(browser_waiters, {});
}

void run_browser_waiters(const std::vector<std::function<void()>>& waiters) {
  for (const auto& then : waiters) then();
}

}  // namespace

void set_browser_command_runner(command_runner runner) {
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard<std::mutex> lock(browser_mutex);
    browser_runner = std::move(runner);
    remembered_browser.reset();
    browser_asked = false;
    browser_held = false;
    waiters = take_browser_waiters();
    ++browser_generation;
  }
  run_browser_waiters(waiters);
}

std::string browser_name_from_desktop_id(const std::string& desktop_id) {
  if (desktop_id.empty()) return {};
  for (char c : desktop_id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_' || c == '+';
    // The name goes into a request header.
    if (!ok) return {};
  }
  for (const desktop_entry_name& known : known_browsers)
    if (desktop_id == known.desktop_id) return known.name;
  const std::string suffix = ".desktop";
  if (desktop_id.size() > suffix.size() &&
      desktop_id.compare(desktop_id.size() - suffix.size(), suffix.size(), suffix) == 0)
    return desktop_id.substr(0, desktop_id.size() - suffix.size());
  return desktop_id;
}

namespace {

// Asks the desktop (a process, which starts more of its own); no lock held.
std::string ask_browser_name(const command_runner& runner) {
  std::string output;
  const std::vector<std::string> argv{"xdg-settings", "get", "default-web-browser"};
  const bool answered = runner ? runner(argv, output) : run_xdg_settings(argv, output);
  std::string id;
  if (answered) {
    id = output.substr(0, output.find('\n'));
    std::size_t first = id.find_first_not_of(" \t\r");
    std::size_t last = id.find_last_not_of(" \t\r");
    id = first == std::string::npos ? std::string() : id.substr(first, last - first + 1);
  }
  return browser_name_from_desktop_id(id);
}

// The question's thread: joined by end_default_browser_query(), before the
// program's statics go.
background_jobs& browser_query() {
  static background_jobs query(nullptr);
  return query;
}

}  // namespace

void start_default_browser_query() {
  command_runner runner;
  std::uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(browser_mutex);
    browser_held = false;
    if (remembered_browser || browser_asked) return;
    browser_asked = true;
    runner = browser_runner;
    generation = browser_generation;
  }
  browser_query().run([runner, generation] {
    std::string name = ask_browser_name(runner);
    std::vector<std::function<void()>> waiters;
    {
      std::lock_guard<std::mutex> lock(browser_mutex);
      if (generation != browser_generation) return;
      remembered_browser = std::move(name);
      waiters = take_browser_waiters();
    }
    run_browser_waiters(waiters);
  });
}

void end_default_browser_query() { browser_query().join(); }

void hold_default_browser_query() {
  std::lock_guard<std::mutex> lock(browser_mutex);
  if (remembered_browser || browser_asked) return;
  browser_held = true;
  browser_awaited = true;
}

void when_default_browser_known(std::function<void()> then) {
  {
    std::lock_guard<std::mutex> lock(browser_mutex);
    if (browser_awaited) {
      browser_waiters.push_back(std::move(then));
      return;
    }
  }
  then();
}

std::optional<std::string> default_browser_name() {
  {
    std::lock_guard<std::mutex> lock(browser_mutex);
    if (remembered_browser) return remembered_browser;
    if (browser_held) return std::nullopt;
  }
  // Asking the desktop starts processes: never on the caller's thread, which may
  // be the network thread.
  start_default_browser_query();
  return std::nullopt;
}

}  // namespace pelmo::session
