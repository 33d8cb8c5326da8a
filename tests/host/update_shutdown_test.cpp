// The host shuts down while the updater's work is in flight on the network
// thread: a manifest reply, an installer download, the web UI package's retries
// and the background update's web seed timer. Nothing of it may reach the host
// once it is going (ASan watches).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "engine/torrent_id.hpp"
#include "tests/support/host_fixture.hpp"
#include "tests/support/host_parts.hpp"
#include "tests/support/local_http_server.hpp"
#include "tests/support/update_signing.hpp"
#include "update/linux_update_platform.hpp"
#include "update/update_modules.hpp"
#include "update/update_services.hpp"

namespace pelmo::host {

namespace {

constexpr auto shutdown_deadline = std::chrono::seconds(30);

TEST(UpdateShutdown, WorkInFlightEndsWithTheHost) {
  // The module table is process-wide: no download of an earlier test holds it.
  pelmo::update::reset_update_modules();
  host_fixture f;
  update_signer signer{f.root().path().string()};
  pelmo::update::linux_update_platform platform{signer.anchors(), "."};
  f.set_update_platform(&platform);
  local_http_server server([](const recorded_request& r) {
    if (r.target == "/manifest")
      return scripted_answer::reply(200, R"({"update":1,"new_version":"9.0.0.1"})");
    if (r.target.rfind("/config-base/", 0) == 0)
      return scripted_answer::reply(200, R"({"url":"http://x/pelmo/web-vui/5/webui.zip"})");
    if (r.target == "/installer") {
      // Part of the body, then nothing more: the download stays in flight.
      scripted_answer a = scripted_answer::raw(
          "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000, 'x'));
      a.hold_open = true;
      return a;
    }
    // Not HTTP: the package download fails and is retried after a pause.
    return scripted_answer::raw("garbage");
  });
  const auto silent = local_http_server::silent();
  web_session& host = f.build();
  auto env = std::make_shared<pelmo::update::update_environment>();
  env->work_dir = f.data_dir();
  env->manifest_url = server.url("/manifest");
  env->client_installer_url = server.url("/installer");
  env->cau_offers_url = server.url("/offers");
  env->helper_package_url = server.url("");
  env->webui_config_url = server.url("/config-base");
  env->webui_package_url = server.url("");
  env->browser_progid = [] { return std::string("IE.HTTP"); };
  parts(host).set_update_environment(env);
  host.start_update_check();
  ASSERT_TRUE(server.wait_for_requests(3, shutdown_deadline));  // manifest, installer, config
  // A second check whose manifest never answers.
  env->manifest_url = silent->url("/manifest");
  parts(host).set_update_environment(env);
  host.start_update_check();
  const auto until = std::chrono::steady_clock::now() + shutdown_deadline;
  while (silent->connection_count() < 1 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(silent->connection_count(), 1);
  // A background task whose web seeds come back only after five minutes.
  const std::string hash(40, 'c');
  ASSERT_TRUE(parts(host).updates().start_bg_update(
      {"9.0.0.1", "magnet:?xt=urn:btih:" + hash + "&ws=" + server.url("/seed"), 100, 300, false}));
  lt::sha1_hash id;
  ASSERT_TRUE(pelmo::engine::parse_info_hash_hex(hash, id));
  ASSERT_TRUE(f.pump_until(shutdown_deadline, [&] {
    const auto h = parts(host).session().find_torrent(id);
    return h.is_valid() && h.url_seeds().empty();
  }));
  f.reset();
  pelmo::update::reset_update_modules();
}

}  // namespace

}  // namespace pelmo::host
