/*
 * Downloads one module's installer over HTTP into its partial file, then checks it apart from the
 * network thread and stages it as the module's download file when it is newer than what is
 * installed. start opens the file and the connection, on_download_reply writes each piece of the
 * body as it comes, complete hands verify_and_stage to run_apart, and report tells the host on the
 * network thread. The module's busy flag, set by check_for_update, is cleared on reply failures,
 * on close and when the result is reported; ready is set only for a staged installer.
 */
#include "update/download_update.hpp"

#include <cerrno>
#include <filesystem>

#include <spdlog/spdlog.h>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "platform/platform_api.hpp"
#include "session/private_file.hpp"
#include "session/thread_checker.hpp"
#include "telemetry/reporter_slot.hpp"
#include "update/installer_launch.hpp"
#include "update/installer_staging.hpp"
#include "update/version_rules.hpp"

namespace pelmo::update {

namespace fs = std::filesystem;

download_update::download_update(update_services services, update_module& module, bool prompt)
    : m_services(std::move(services)), m_module(module), m_prompt(prompt) {}

void download_update::start(std::string url) {
  PELMO_ASSERT_ON(m_services.ios->get_executor().running_in_this_thread());
  std::error_code ec;
  const std::string partial = m_services.file(m_module.partial_path());
  // The partial file is removed first, so that make_private_file creates it anew before the stream
  // opens and truncates it.
  fs::remove(partial, ec);
  if (url.empty()) url = m_module.default_url();
  m_services.log->debug("HTTP update download started: module={}, source=http_client, url={}",
                        m_module.name, url);
  if (std::string(m_module.name) == "client")
    m_services.log->debug("update_audit source=http_client stage=http_request module={}",
                          m_module.name);
  pelmo::session::make_private_file(partial, ec);  // in the data folder: 0600
  m_partial.open(partial, std::ios::binary | std::ios::trunc);
  if (!m_partial) return;
  auto self = shared_from_this();
  // The connection keeps this object alive through its handler until it ends.
  auto connection = std::make_shared<pelmo::net::http_connection>(
      *m_services.ios, *m_services.resolver,
      [self](const boost::system::error_code& e, const pelmo::net::http_parser& p,
             lt::span<const char> data,
             pelmo::net::http_connection&) { self->on_download_reply(e, p, data); },
      /*bottled=*/false);
  m_services.track(connection);
  connection->send(update_request(m_services, url));
}

// Used by the manifest request and by every download. It binds to any IPv4 address, gives up its
// name lookup on shutdown and uses the environment's TLS settings.
pelmo::net::http_request update_request(const update_services& services, const std::string& url) {
  pelmo::net::http_request request;
  request.url = url;
  request.user_agent = update_user_agent;
  request.bind_address = boost::asio::ip::address(boost::asio::ip::address_v4::any());
  request.resolve_flags = pelmo::net::resolver_interface::abort_on_shutdown;
  request.tls = services.env->tls;
  return request;
}

void download_update::on_download_reply(const boost::system::error_code& ec,
                                        const pelmo::net::http_parser& parser,
                                        lt::span<const char> data) {
  // The connection reports the end of a body once more after it was complete.
  if (m_done) return;
  // Once the updater is closed, the download takes no more data and releases the module.
  if (m_services.closed()) {
    m_done = true;
    m_module.busy = 0;
    return;
  }
  // End of file ends the body just as a finished parser does. Any other error, or a status other
  // than 200, releases the module and ends the download.
  const bool eof = ec == boost::asio::error::eof;
  if (ec && !eof) {
    m_services.log->error("on_download_reply - {}", ec.message());
    m_module.busy = 0;
    m_done = true;
    return;
  }
  if (parser.status_code() != 200) {
    m_services.log->error("on_download_reply - status code: {}", parser.status_code());
    m_module.busy = 0;
    m_done = true;
    return;
  }
  // Pieces are written in the order they arrive. Write failures are not checked here; they show in
  // the stream's state when it is closed.
  if (!data.empty()) m_partial.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!parser.finished() && !eof) return;
  m_done = true;
  complete();
}

void download_update::complete() {
  m_partial.close();
  // fail() after close also covers every earlier write, since the failure state stays set once any
  // write fails. A file that was not fully written is not verified and is removed.
  const bool written = !m_partial.fail();
  // Checking and hashing the whole installer is slow: it runs apart while the
  // network thread goes on, and the result is told there.
  auto self = shared_from_this();
  m_services.run_apart(
      [self, written] {
        if (written) self->m_new_version = self->verify_and_stage();
        if (self->m_new_version.empty()) {
          std::error_code ec;
          fs::remove(self->m_services.file(self->m_module.partial_path()), ec);
        }
      },
      [self] { self->report(); });
}

std::string download_update::verify_and_stage() {
  const std::string partial = m_services.file(m_module.partial_path());
  // A module with a finish step is a package: it is verified as downloaded, and then finish builds
  // the download file, whose version is read. A plain installer's version is read from the partial
  // file.
  const bool package = static_cast<bool>(m_module.finish);
  // A plain installer is pinned with the digest of the bytes the signature check reads.
  const std::string digest = package ? std::string() : installer_digest(partial);
  if (!m_services.update_platform->verify(partial, *m_services.log) ||
      (package && !m_module.finish(m_services, m_module.partial_path(), m_module.download_file)))
    return {};
  const std::string download = m_services.file(m_module.download_file);
  const std::string update_version =
      m_services.update_platform->file_version(package ? download : partial);
  // A module with no installed file is compared with the running version.
  const std::string installed_version =
      *m_module.installed_file
          ? m_services.update_platform->file_version(m_services.file(m_module.installed_file))
          : std::string(running_version());
  m_services.log->debug(
      "HTTP update download verified: module={}, source=http_client, update_version={}, "
      "installed_version={}",
      m_module.name, update_version, installed_version);
  if (std::string(m_module.name) == "client")
    m_services.log->debug(
        "update_audit source=http_client stage=verify_passed update_version={} "
        "installed_version={}",
        update_version, installed_version);
  // Only the file as verified may be started later (the helper's pin moves
  // with its folder when it is promoted).
  std::error_code ec;
  // Only a strictly newer version is staged. A package is pinned where finish placed it, and a
  // plain installer is staged from the partial path with its digest. A staging failure also falls
  // through to the removal below.
  if (is_newer_version(installed_version, update_version, m_services.log.get()) &&
      (package ? pin_staged_installer(m_services.env->work_dir, m_module.download_file)
               : stage_installer(m_services, m_module.partial_path(), m_module.download_file,
                                 digest, ec)))
    return update_version;
  m_services.log->warn("Downloaded update is not newer than the installed version, {} <= {}",
                       update_version, installed_version);
  // An older installer staged before this download goes with it.
  if (::remove(download.c_str()) != 0 && errno != ENOENT)
    m_services.log->error("Failed to remove outdated installer: {}", errno);
  // An empty result makes complete remove the partial file too.
  return {};
}

void download_update::report() {
  // Runs on the network thread; a failed download only releases the module.
  if (m_new_version.empty()) {
    m_module.busy = 0;
    return;
  }
  m_services.log->info("Update verified, version={}", m_new_version);
  // The module's state is settled before anyone hears of the new version.
  m_module.busy = 0;
  m_module.ready = true;
  m_services.host->on_update_ready(m_module.name, m_new_version, m_prompt);
  // The question is asked only when both the client and the offers installers are ready. With
  // prompt set on both, the one that finishes second asks: if the client finishes first, it finds
  // the offers not ready and stays silent.
  if (m_prompt && client_module().ready && cau_offers_module().ready) ask_install_question();
}

void download_update::ask_install_question() {
  // The answer comes on the prompt's own thread; the network thread goes on.
  pelmo::platform::platform_api* platform = m_services.platform;
  auto prompt = m_services.env->prompt;
  // Without a prompt function, no question is asked and nothing is reported.
  if (!prompt) return;
  prompt("A new update is available. Would you like to install now?", "Pelmora",
         [platform](install_answer answer) {
           // An answer other than yes or no reports nothing. yes also asks the platform, when
           // there is one, to launch the update.
           const char* suffix = answer == install_answer::yes  ? ".cau.accepted"
                                : answer == install_answer::no ? ".cau.declined"
                                                               : nullptr;
           if (!suffix) return;
           if (auto reporter = pelmo::telemetry::current_analytics_reporter())
             reporter->report_event(
                 "cau", {{"action", pelmo::telemetry::analytics_action_prefix() + suffix}},
                 pelmo::telemetry::nubel_id);
           if (answer == install_answer::yes && platform) platform->post_launch_update();
         });
}

}  // namespace pelmo::update
