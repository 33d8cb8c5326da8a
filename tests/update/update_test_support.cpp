/*
 * Builds and tears down the shared updater fixture. It starts a TLS server that answers from the
 * served map, sets up an update environment whose URLs point at that server, and runs a network
 * thread on the io_context until the destructor shuts everything down in order. services() hands
 * the updater pointers into the fixture, so the fixture must outlive every check it starts.
 */
#include "tests/update/update_test_support.hpp"

#include <csignal>
#include <stdexcept>

namespace pelmo::update {

updater_fixture::updater_fixture()
    : certs(make_test_certificates(dir.path().string(), "IP:127.0.0.1")) {
  log->set_level(spdlog::level::trace);
  // Downloads still running at the end are cut off; the server's late writes
  // must not end the test program.
  std::signal(SIGPIPE, SIG_IGN);
  // Clears module state, such as the settled helper URL, so that one test's settings do not carry
  // into the next.
  reset_update_modules();
  set_current_analytics_reporter(reporter);
  server = std::make_unique<local_http_server>(
      [this](const recorded_request& r) {
        std::lock_guard<std::mutex> l(served_mutex);
        // Lookups use the full target, query string included, so "/v1/config/...?bucket=1" must be
        // served exactly as written.
        auto it = served.find(r.target);
        if (it == served.end()) return scripted_answer::reply(404, "not here");
        return scripted_answer::reply(200, it->second);
      },
      local_http_server::tls_files{certs.cert_file, certs.key_file});
  boost::system::error_code ec;
  env->tls = pelmo::net::make_tls_client_context(certs.ca_file, ec);
  if (ec) throw std::runtime_error("tls context");
  env->work_dir = dir.path().string();
  env->manifest_url = url("/update/pelmo_update.json");
  env->client_installer_url = url("/update/pelmo_installer.exe");
  env->cau_offers_url = url("/offers/sibling.exe");
  // Dropping the slash from url("/") leaves the server's base address, which the helper and web UI
  // settings share.
  env->helper_package_url = url("/");
  env->helper_package_url.pop_back();
  env->webui_config_url = env->helper_package_url;
  env->webui_package_url = env->helper_package_url;
  // Captures this, so tests can move the clock by changing now.
  env->now = [this] { return now; };
  env->browser_progid = [] { return std::string("Other.HTTP"); };
  // Records the prompt text and answers at once, on the caller's thread, with prompt_answer.
  env->prompt = [this](const std::string& text, const std::string&,
                       std::function<void(install_answer)> a) {
    {
      std::lock_guard<std::mutex> l(prompt_mutex);
      prompts.push_back(text);
    }
    a(prompt_answer);
  };
  // The work guard keeps ios.run() from returning while there is no work.
  network = std::thread([this] { ios.run(); });
}

updater_fixture::~updater_fixture() {
  // What the updater said helps to read a failure.
  if (HasFailure())
    for (const auto& line : sink->lines()) std::fprintf(stderr, "log: %s\n", line.c_str());
  // Teardown order is: close the lifetime, drop the work guard so run can end, abort the resolver
  // on its own thread, then stop and join.
  lifetime->close(ios);
  work.reset();
  boost::asio::post(ios, [this] { resolver.abort(); });
  ios.stop();
  network.join();
  pelmo::telemetry::set_current_analytics_reporter(nullptr);
  reset_update_modules();
}

update_services updater_fixture::services() {
  update_services s;
  s.ios = &ios;
  s.resolver = &resolver;
  s.log = log;
  s.host = &host;
  s.update_platform = &platform;
  s.settings = &settings;
  s.env = env;
  s.wallet_update_url = [] { return std::string(); };
  s.lifetime = lifetime;
  return s;
}

// Waiting on the promise keeps the by-reference captures of f and done valid until the handler has
// run.
void updater_fixture::on_network(const std::function<void()>& f) {
  std::promise<void> done;
  boost::asio::post(ios, [&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}

// A later call for the same path replaces the earlier body.
void updater_fixture::serve(const std::string& path, std::string body) {
  std::lock_guard<std::mutex> l(served_mutex);
  served[path] = std::move(body);
}

}  // namespace pelmo::update
