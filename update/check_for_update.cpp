/*
 * Runs one update check. check_for_update::start sends the manifest request on the network thread,
 * on_update_reply parses a 200 reply, and handle_manifest reads the local installers' versions
 * apart before carry_out acts on the network thread. plan_update turns the manifest and an
 * update_state into an update_plan without side effects, so carry_out only gathers the state,
 * makes the host's background-task calls in the plan's order and starts the downloads. Each
 * module's busy flag lets one download_update run per module. The connection handler and then the
 * work apart hold the check alive through shared_from_this().
 */
#include "update/check_for_update.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <spdlog/spdlog.h>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>

#include "net/outside_failures.hpp"
#include "session/thread_checker.hpp"
#include "telemetry/reporter_slot.hpp"
#include "update/download_update.hpp"
#include "update/helper_package.hpp"
#include "update/update_modules.hpp"
#include "update/version_rules.hpp"
#include "update/webui_package.hpp"

namespace pelmo::update {

namespace {
// A prompted update is not offered again until this many seconds have passed since last_cau_time,
// nor for the version that was last prompted (see plan_update).
constexpr std::int64_t cau_quiet_seconds = 7776000;  // 90 days
}  // namespace

check_for_update::check_for_update(update_services services) : m_services(std::move(services)) {}

// Does nothing once the updater is closed. The handler captures self, so the check lives as long
// as the connection keeps its handler.
void check_for_update::start() {
  if (m_services.closed()) return;
  auto self = shared_from_this();
  auto connection = std::make_shared<pelmo::net::http_connection>(
      *m_services.ios, *m_services.resolver,
      [self](const boost::system::error_code& ec, const pelmo::net::http_parser& p,
             lt::span<const char> body,
             pelmo::net::http_connection&) { self->on_update_reply(ec, p, body); });
  m_services.track(connection);
  connection->send(update_request(m_services, m_services.env->manifest_url));
}

void check_for_update::on_update_reply(const boost::system::error_code& ec,
                                       const pelmo::net::http_parser& parser,
                                       lt::span<const char> body) {
  if (m_services.closed()) return;
  auto& log = *m_services.log;
  // End of file is how a reply without a known length ends, so it is taken as a complete body.
  // Other errors are logged at the level chosen for failures of the manifest URL.
  if (ec && ec != boost::asio::error::eof) {
    log.log(pelmo::net::outside_failure_level(m_services.env->manifest_url), "on_update_reply - {}",
            ec.message());
    return;
  }
  if (parser.status_code() != 200) {
    log.error("on_update_reply - status code: {}", parser.status_code());
    return;
  }
  // An empty body is dropped without a log line, while a body that is not JSON ends the run with
  // an error.
  if (body.empty()) return;
  nlohmann::json manifest;
  try {
    manifest = nlohmann::json::parse(body.begin(), body.end());
  } catch (const std::exception& e) {
    log.error("Exception processing reply: {}", e.what());
    return;
  }
  handle_manifest(std::move(manifest));
}

void check_for_update::handle_manifest(nlohmann::json manifest, std::function<void()> handled) {
  PELMO_ASSERT_ON(m_services.ios->get_executor().running_in_this_thread());
  // Reading the installers here would hold the network thread on the disk.
  auto self = shared_from_this();
  // The map is shared by both steps: the step apart fills it and the step on the network thread
  // reads it, which is why both capture it.
  auto versions = std::make_shared<std::map<std::string, std::string>>();
  m_services.run_apart(
      [self, versions] { *versions = read_update_file_versions(self->m_services); },
      [self, manifest = std::move(manifest), versions, handled = std::move(handled)] {
        // An exception from carry_out, such as one from a manifest value of the wrong type, is
        // logged, and `handled` still runs afterwards.
        try {
          self->carry_out(manifest, *versions);
        } catch (const std::exception& e) {
          self->m_services.log->error("Exception processing reply: {}", e.what());
        }
        if (handled) handled();
      });
}

std::map<std::string, std::string> read_update_file_versions(const update_services& services) {
  // Never on the network thread, since every read opens an installer; services without an
  // io_context pass the assert.
  PELMO_ASSERT_ON(!services.ios || !services.ios->get_executor().running_in_this_thread());
  std::map<std::string, std::string> versions;
  const auto read = [&](const std::string& name) {
    // Empty names, such as a module with no installed file, and names already read are skipped, so
    // each file is read once even when modules share it.
    if (!name.empty() && versions.count(name) == 0)
      versions[name] = services.update_platform->file_version(services.file(name));
  };
  read(client_module().partial_path());
  for (const auto& module : update_modules()) {
    read(module.download_file);
    read(module.installed_file);
  }
  return versions;
}

namespace {

std::string version_of(const update_state& state, const std::string& name) {
  const auto it = state.file_versions.find(name);
  return it == state.file_versions.end() ? std::string("0.0.0.0") : it->second;
}

std::int32_t cau_rollout_of(const nlohmann::json& manifest) {
  // Absent means no prompted update. true and false give 1 and 0, and integers are cast as they
  // are.
  if (!manifest.contains("cau_rollout")) return 0;
  const auto& value = manifest["cau_rollout"];
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return static_cast<std::int32_t>(value.get<std::int64_t>());
  const double d = value.get<double>();  // a text or null throws: the reply ends
  // A float is truncated toward zero when it fits in 32 bits and otherwise gives 0: 12.7 gives 12,
  // and 1e10 gives 0.
  return std::isfinite(d) && std::abs(d) < 2147483648.0 ? static_cast<std::int32_t>(d) : 0;
}

// The modules whose announced version is newer than both their download and
// what is installed.
void plan_modules(const nlohmann::json& manifest, const update_state& state, bool wanted,
                  update_plan& plan, spdlog::logger* log) {
  if (!manifest.contains("modules") || !manifest["modules"].is_object()) return;
  const auto& modules = manifest["modules"];
  for (const auto& module : update_modules()) {
    auto it = modules.find(module.name);
    // A module entry needs an object with "v"; a "v" that is not a string throws, which ends the
    // reply.
    if (it == modules.end() || !it->is_object() || !it->contains("v")) continue;
    const std::string v = (*it)["v"].get<std::string>();
    if (v.empty()) continue;
    const bool is_client = std::string(module.name) == "client";
    // The client module is never fetched over HTTP while the background task owns the update or
    // the top-level rollout misses. Other modules ignore both conditions.
    if (is_client && plan.bg_owns) {
      if (log)
        log->debug("module client skipped because bg_update claimed this rollout: target={}", v);
      continue;
    }
    if (is_client && !wanted) {
      if (log)
        log->debug("module client skipped by top-level rollout: target={}, rollout={}", v,
                   plan.rollout);
      continue;
    }
    // Both the downloaded file and the installed one must be older than v, so a download already
    // holding v is not fetched again. A module with no installed file is compared with the running
    // version.
    if (!is_newer_version(version_of(state, module.download_file), v, log)) continue;
    const std::string installed =
        *module.installed_file ? version_of(state, module.installed_file) : running_version();
    if (!is_newer_version(installed, v, log)) continue;
    plan.modules.emplace_back(module.name,
                              it->contains("url") ? (*it)["url"].get<std::string>() : "");
  }
}

}  // namespace

update_plan plan_update(const nlohmann::json& parsed, const update_state& state,
                        spdlog::logger* log) {
  static const nlohmann::json empty_object = nlohmann::json::object();
  // A manifest that is not an object is read as empty, so every key below counts as missing.
  const nlohmann::json& manifest = parsed.is_object() ? parsed : empty_object;
  update_plan plan;
  // Any "update" value that does not compare equal to the number 0 asks for the client update.
  const bool update = manifest.contains("update") && manifest["update"] != nlohmann::json(0);
  const std::string& new_version = plan.new_version =
      manifest.contains("new_version") ? manifest["new_version"].get<std::string>() : "";
  // Only an integer rollout is read, and it is clamped to 0..100: 150 gives 100 and -5 gives 0.
  // Any other type leaves the default of 100.
  if (manifest.contains("rollout") && manifest["rollout"].is_number_integer())
    plan.rollout = static_cast<std::int32_t>(
        std::clamp<std::int64_t>(manifest["rollout"].get<std::int64_t>(), 0, 100));
  const std::int32_t cau_rollout = cau_rollout_of(manifest);

  const bool top_hit = rollout_hit(static_cast<std::uint32_t>(plan.rollout), state.local_id);
  const bool wanted = update && top_hit;
  if (update && !top_hit && log)
    log->debug("client update skipped by top-level rollout: target={}, rollout={}", new_version,
               plan.rollout);

  bool cau = rollout_hit(static_cast<std::uint32_t>(cau_rollout), state.local_id);
  // The subtraction is done unsigned and read back signed, so a last_cau_time later than now gives
  // a negative span and also blocks the prompt. Example: now 10,000,000 and last 3,000,000 give
  // 7,000,000, which is under 7,776,000, so there is no prompt.
  if (new_version == state.last_cau_version ||
      static_cast<std::int64_t>(static_cast<std::uint64_t>(state.now) -
                                static_cast<std::uint64_t>(state.last_cau_time)) <
          cau_quiet_seconds)
    cau = false;
  // A prompted update that the top-level rollout wants takes priority over the background torrent:
  // it blocks a new task and stops a running one.
  const bool cau_first = cau && wanted;

  const bool newer =
      wanted && !new_version.empty() && is_newer_version(running_version(), new_version, log);
  const p2p_update_config p2p = parse_p2p_update(manifest);
  // For a running task to stay, the magnet must be configured, enabled, non-empty and start with
  // "magnet:?".
  const bool magnet_ok = p2p.configured && p2p.enabled && !p2p.magnet_uri.empty() &&
                         p2p.magnet_uri.rfind("magnet:?", 0) == 0;
  // A new task needs a p2p config without a skip reason, no prompted update taking priority, a
  // version newer than the running one and a hit in the p2p rollout.
  plan.p2p_hit = p2p.configured && p2p.reason.empty() && !cau_first && newer &&
                 p2p_rollout_hit(static_cast<std::uint32_t>(p2p.rollout), state.local_id);
  bool active = state.bg_task_active;
  // At most one stop reason is pushed: the first stop clears active, so the priority check below
  // no longer fires.
  if (active && !magnet_ok) {
    if (log)
      log->debug("bg_update stopped by manifest config: target={}, reason={}", new_version,
                 p2p.reason);
    plan.stop_bg_reasons.push_back(p2p.reason);
    active = false;
  }
  if (cau_first && active) {
    if (log) log->debug("bg_update stopped because CAU has priority: target={}", new_version);
    plan.stop_bg_reasons.push_back("cau_priority");
    active = false;
  }
  plan.bg_active = active;
  // An existing task keeps ownership even when the rollout now misses, so the HTTP client path
  // stays off while it runs.
  plan.bg_owns = plan.p2p_hit || active;
  if (active && !plan.p2p_hit && log)
    log->debug("bg_update continues existing task despite current rollout miss: target={}",
               new_version);

  if (p2p.configured && log) {
    if (!p2p.reason.empty()) {
      log->debug("bg_update skipped: reason={}, enabled={}, rollout={}, delay={}", p2p.reason,
                 p2p.enabled, p2p.rollout, p2p.webseed_delay_seconds);
    } else if (update && !top_hit) {
      log->debug("bg_update skipped: reason=top_rollout_miss, target={}, top_rollout={}",
                 new_version, plan.rollout);
    } else if (!newer) {
      log->debug("bg_update skipped: reason=version_not_eligible, target={}", new_version);
    } else {
      log->debug(
          "bg_update config seen: target={}, rollout={}, hit={}, delay={}, debug_show_in_ui={}, "
          "magnet_len={}",
          new_version, p2p.rollout, plan.p2p_hit, p2p.webseed_delay_seconds, p2p.debug_show_in_ui,
          p2p.magnet_uri.size());
    }
  }
  if (plan.p2p_hit)
    plan.start_bg = bg_update_request{new_version, p2p.magnet_uri, p2p.rollout,
                                      p2p.webseed_delay_seconds, p2p.debug_show_in_ui};

  // HTTP is used only when the background task does not own the update, and both the running
  // version and the file at the client's partial path are older than the announced version.
  plan.http_client =
      wanted && !plan.bg_owns && is_newer_version(running_version(), new_version, log) &&
      is_newer_version(version_of(state, client_module().partial_path()), new_version, log);
  // The prompt goes only with an HTTP client download.
  plan.cau = plan.http_client && cau;
  if (plan.cau && manifest.contains("cau_url"))
    plan.cau_url = manifest["cau_url"].get<std::string>();
  plan_modules(manifest, state, wanted, plan, log);
  return plan;
}

void check_for_update::carry_out(const nlohmann::json& parsed,
                                 const std::map<std::string, std::string>& versions) {
  static const nlohmann::json empty_object = nlohmann::json::object();
  const nlohmann::json& manifest = parsed.is_object() ? parsed : empty_object;
  auto& log = *m_services.log;
  auto* host = m_services.host;

  // Features are applied and the default URLs settled before any download starts, so a download
  // with an empty URL uses the defaults of this run.
  if (manifest.contains("features") && manifest["features"].is_object())
    host->apply_features(manifest["features"]);
  client_module().set_default_url(m_services.env->client_installer_url);
  cau_offers_module().set_default_url(m_services.env->cau_offers_url);
  settle_helper_package_url(
      m_services, m_services.wallet_update_url ? m_services.wallet_update_url() : std::string());

  const std::string new_version =
      manifest.contains("new_version") ? manifest["new_version"].get<std::string>() : "";
  // The host hears of the version before has_bg_task_for is asked, which bg_task_active in
  // update_state relies on.
  host->on_new_version_seen(new_version);

  update_state state;
  const auto reporter = pelmo::telemetry::current_analytics_reporter();
  // Without an analytics reporter, the rollout id is empty.
  state.local_id = reporter ? reporter->local_id() : std::string();
  state.last_cau_version = m_services.settings->get_str("last_cau_version", "");
  state.last_cau_time = m_services.settings->get_int("last_cau_time", 0);
  state.now = m_services.now();
  state.bg_task_active = host->has_bg_task_for(new_version);
  state.file_versions = versions;
  const update_plan plan = plan_update(manifest, state, &log);

  // Stops run before a start, in the plan's order. active then follows the start's result and is
  // only logged.
  for (const std::string& reason : plan.stop_bg_reasons)
    host->stop_bg_task(new_version, reason.c_str());
  bool active = plan.bg_active;
  if (plan.start_bg) {
    active = host->start_bg_update(*plan.start_bg);
    log.debug("bg_update start result: started={}", active);
  }
  if (plan.http_client) {
    log.info("HTTP client update to {} available, source=http_client, top_rollout={}", new_version,
             plan.rollout);
    log.debug("update_audit source=http_client stage=download_start target={} top_rollout={}",
              new_version, plan.rollout);
    // The client installer uses its default URL. prompt is set only for the prompted update, and
    // the offers module gets the same flag, so whichever of the two finishes second asks the
    // question.
    start_download(client_module(), plan.cau, "");
    if (plan.cau) {
      if (reporter)
        reporter->report_event(
            "cau", {{"action", pelmo::telemetry::analytics_action_prefix() + ".cau.download"}},
            pelmo::telemetry::nubel_id);
      start_download(cau_offers_module(), plan.cau, plan.cau_url);
    }
  } else if (plan.bg_owns) {
    log.info(
        "bg_update owns this update; skipping HTTP client update for {}, active={}, "
        "rollout_hit={}",
        new_version, active, plan.p2p_hit);
  }
  for (const auto& [name, url] : plan.modules)
    for (auto& module : update_modules())
      if (name == module.name) {
        module.ready = false;
        start_download(module, false, url);
      }
}

void check_for_update::start_download(update_module& module, bool prompt, const std::string& url) {
  // One download per module at a time.
  if (module.busy.exchange(1) != 0) return;
  module.ready = false;
  std::make_shared<download_update>(m_services, module, prompt)->start(url);
}

void start_update_check(const update_services& services) {
  auto check = std::make_shared<check_for_update>(services);
  // Connections belong to the network thread.
  boost::asio::post(*services.ios, [check] { check->start(); });
  // The web UI package check starts from the caller's thread, not from the posted step.
  check_webui_package(services);
}

}  // namespace pelmo::update
