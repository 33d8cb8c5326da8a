#pragma once
// Answers every request to open the web UI with an entry base: the remote site
// the entry policy chose, when its "/gui/index.html" answers 200 within 5 s
// (after at most 5 redirects), else this machine's web server
// ("http://127.0.0.1:<port>", the port read anew for each answer). Decides once
// per run; requests that come while it decides wait in a queue.
//
// Threads: launch() and abort() on any thread. The probe runs on the network
// context, where its answer is handled. One mutex guards the launcher's state;
// it is never held while the policy runs, and is released around each callback,
// so a callback may call launch() again. The policy calls back with its own
// mutex held: lock order is the policy's mutex, then the launcher's.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <spdlog/logger.h>
#include <boost/asio/io_context.hpp>

#include "app/webui_entry_policy.hpp"

namespace pelmo::storage {
class general_store_interface;
}  // namespace pelmo::storage

namespace pelmo::app {

struct webui_launcher_options {
  webui_entry_policy::options policy;
  std::chrono::steady_clock::duration probe_timeout = std::chrono::seconds(5);
};

class webui_launcher {
 public:
  using callback = std::function<void(std::string base)>;
  using options = webui_launcher_options;

  webui_launcher(boost::asio::io_context& ios, pelmo::storage::general_store_interface& store,
                 std::function<int()> port, std::shared_ptr<spdlog::logger> log,
                 webui_metric_reporter metrics, options opts = options{});
  ~webui_launcher();
  webui_launcher(const webui_launcher&) = delete;
  webui_launcher& operator=(const webui_launcher&) = delete;

  // `done` gets the entry base exactly once, or never when aborted first.
  void launch(callback done);
  // For good: queued callbacks are dropped, the probe is closed, the policy aborted.
  void abort();

  class impl;

 private:
  std::shared_ptr<impl> m_impl;
};

}  // namespace pelmo::app
