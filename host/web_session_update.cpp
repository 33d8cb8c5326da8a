// The session host's side of the updater: the update check, and the host
// operations the updater calls; the background update is bg_update_service's.
// Threads: see web_session.hpp and update/update_interface.hpp.
#include <ctime>
#include <filesystem>

#include "host/web_session.hpp"
#include "platform/system_notifier.hpp"
#include "session/ui_language.hpp"
#include "telemetry/analytics_reporter.hpp"
#include "telemetry/reporter_slot.hpp"
#include "update/check_for_update.hpp"
#include "update/install_prompt.hpp"

namespace pelmo::host {

namespace fs = std::filesystem;

void web_session::set_update_environment(
    std::shared_ptr<const pelmo::update::update_environment> env) {
  // The caller's environment is copied rather than changed, and the copy gets the settings-backed
  // install prompt only if it has none. The swap happens under the mutex that make_update_services
  // reads under.
  auto copy = std::make_shared<pelmo::update::update_environment>(*env);
  if (!copy->prompt) copy->prompt = pelmo::update::make_install_prompt(&m_settings, m_prompt_jobs);
  std::lock_guard<std::mutex> lock(m_update_env_mutex);
  m_update_env = std::move(copy);
}

pelmo::update::update_services web_session::make_update_services() {
  pelmo::update::update_services s;
  {
    std::lock_guard<std::mutex> lock(m_update_env_mutex);
    // If no environment was set, the default one for the current directory is built here once and
    // kept, so later calls share it.
    if (!m_update_env) {
      auto env = std::make_shared<pelmo::update::update_environment>(
          *pelmo::update::default_update_environment("."));
      env->prompt = pelmo::update::make_install_prompt(&m_settings, m_prompt_jobs);
      m_update_env = env;
    }
    s.env = m_update_env;
  }
  // The remaining fields are filled outside the lock. `wallet_update_url` is a lambda over `this`,
  // so the URL is read only when the updater calls it.
  s.ios = &network_context();
  s.resolver = &m_update_resolver;
  s.log = m_loggers.get("check-for-update");
  s.host = this;
  s.update_platform = m_update_platform;
  s.platform = m_platform;
  s.settings = &m_settings;
  s.wallet_update_url = [this] { return wallet_update_url(); };
  s.lifetime = m_update_lifetime;
  return s;
}

void web_session::start_update_check() {
  if (!m_update_platform || shutting_down()) return;
  pelmo::update::start_update_check(make_update_services());
}

void web_session::on_update_ready(const std::string& module_name, const std::string& version,
                                  bool prompt) {
  // A download that finishes while the host shuts down changes nothing.
  if (shutting_down() || m_update_lifetime->closed()) return;
  // A client update that should prompt is only recorded: an analytics event, then the version and
  // the current time in the settings. The host shows nothing itself.
  if (module_name == "client" && prompt) {
    if (auto reporter = pelmo::telemetry::current_analytics_reporter())
      reporter->report_event(
          "cau", {{"action", pelmo::telemetry::analytics_action_prefix() + ".cau.ready"}},
          pelmo::telemetry::nubel_id);
    m_settings.set_str("last_cau_version", version);
    m_settings.set_int("last_cau_time", static_cast<std::int64_t>(std::time(nullptr)));
    return;
  }
  // A client update without a prompt goes to the background updater and the web UI. When a
  // platform exists, it also raises a notification whose localized title gets the product name and
  // whose text gets the version, each in place of the first {}.
  if (module_name == "client") {
    m_bg_update.on_client_update_ready(version);
    m_webui.set_new_version(version);
    if (m_platform) {
      std::string title = pelmo::session::localize("A New Version of {} is Available");
      std::string text = pelmo::session::localize("Version {} is available");
      title.replace(title.find("{}"), 2, "Pelmora");
      text.replace(text.find("{}"), 2, version);
      m_platform->show_notification(2, title, text,
                                    pelmo::platform::notification_kinds::new_version, "", "", "");
    }
    return;
  }
  if (module_name == "helper") {
    auto log = m_loggers.get("wallet_launcher");
    log->debug("New helper version {}", version);
    std::error_code ec;
    // The work directory comes from the shared environment, which is built here if none was set.
    const auto env = make_update_services().env;
    fs::remove(fs::path(env->work_dir) / m_update_platform->helper_path(), ec);
    // If removing the old helper fails, the wallet is stopped instead of restarted. A helper file
    // that does not exist is not an error here, so the wallet restarts.
    if (ec)
      m_wallet.stop();
    else
      start_wallet_thread();
  }
}

// These forward unchanged to the background update service.
void web_session::on_new_version_seen(const std::string& version) {
  m_bg_update.on_new_version_seen(version);
}

bool web_session::has_bg_task_for(const std::string& version) {
  return m_bg_update.has_bg_task_for(version);
}

void web_session::stop_bg_task(const std::string& version, const char* reason) {
  m_bg_update.stop_bg_task(version, reason);
}

bool web_session::start_bg_update(const pelmo::update::bg_update_request& request) {
  return m_bg_update.start_bg_update(request);
}

void web_session::report_pending_bg_install() {
  PELMO_ASSERT_THREAD(m_main_thread);
  m_bg_update.report_pending_install();
}

}  // namespace pelmo::host
