#include "update/check_for_update.hpp"

#include <limits>

#include <spdlog/spdlog.h>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>

#include "session/thread_checker.hpp"
#include "telemetry/reporter_slot.hpp"
#include "update/download_update.hpp"
#include "update/helper_package.hpp"
#include "update/update_modules.hpp"
#include "update/version_rules.hpp"
#include "update/webui_package.hpp"

namespace {
constexpr std::int64_t cau_quiet_seconds = 7776000;  // 90 days
}  // namespace

check_for_update::check_for_update(update_services services) : m_services(std::move(services)) {}

void check_for_update::start() {
  if (m_services.closed()) return;
  auto self = shared_from_this();
  auto connection = std::make_shared<pelmo::http_connection>(
      *m_services.ios, *m_services.resolver,
      [self](const boost::system::error_code& ec, const pelmo::http_parser& p,
             lt::span<const char> body,
             pelmo::http_connection&) { self->on_update_reply(ec, p, body); });
  m_services.track(connection);
  connection->get(update_request(m_services, m_services.env->manifest_url));
}

void check_for_update::on_update_reply(const boost::system::error_code& ec,
                                       const pelmo::http_parser& parser,
                                       lt::span<const char> body) {
  if (m_services.closed()) return;
  auto& log = *m_services.log;
  if (ec && ec != boost::asio::error::eof) {
    log.error("on_update_reply - {}", ec.message());
    return;
  }
  if (parser.status_code() != 200) {
    log.error("on_update_reply - status code: {}", parser.status_code());
    return;
  }
  if (body.empty()) return;
  try {
    handle_manifest(nlohmann::json::parse(body.begin(), body.end()));
  } catch (const std::exception& e) {
    log.error("Exception processing reply: {}", e.what());
  }
}

void check_for_update::handle_manifest(const nlohmann::json& parsed) {
  PELMO_ASSERT_ON(m_services.ios->get_executor().running_in_this_thread());
  static const nlohmann::json empty_object = nlohmann::json::object();
  const nlohmann::json& manifest = parsed.is_object() ? parsed : empty_object;
  auto& log = *m_services.log;
  auto* host = m_services.host;

  if (manifest.contains("features") && manifest["features"].is_object())
    host->apply_features(manifest["features"]);
  client_module().set_default_url(m_services.env->client_installer_url);
  cau_offers_module().set_default_url(m_services.env->cau_offers_url);
  settle_helper_package_url(
      m_services, m_services.wallet_update_url ? m_services.wallet_update_url() : std::string());

  const bool update = manifest.contains("update") && manifest["update"] != nlohmann::json(0);
  const std::string new_version =
      manifest.contains("new_version") ? manifest["new_version"].get<std::string>() : "";
  host->on_new_version_seen(new_version);

  int rollout = 100;
  if (manifest.contains("rollout") && manifest["rollout"].is_number_integer()) {
    const auto value = manifest["rollout"].get<std::int64_t>();
    rollout = static_cast<int>(std::clamp<std::int64_t>(value, 0, 100));
  }
  std::int32_t cau_rollout = 0;
  if (manifest.contains("cau_rollout")) {
    const auto& value = manifest["cau_rollout"];
    if (value.is_boolean())
      cau_rollout = value.get<bool>() ? 1 : 0;
    else if (value.is_number_integer())
      cau_rollout = static_cast<std::int32_t>(value.get<std::int64_t>());
    else {
      const double d = value.get<double>();  // a text or null throws: the reply ends
      cau_rollout =
          std::isfinite(d) && std::abs(d) < 2147483648.0 ? static_cast<std::int32_t>(d) : 0;
    }
  }

  const auto reporter = current_analytics_reporter();
  const std::string id = reporter ? reporter->local_id() : std::string();
  const bool top_hit = rollout_hit(static_cast<std::uint32_t>(rollout), id);
  const bool wanted = update && top_hit;
  if (update && !top_hit)
    log.debug("client update skipped by top-level rollout: target={}, rollout={}", new_version,
              rollout);

  bool cau = rollout_hit(static_cast<std::uint32_t>(cau_rollout), id);
  const std::string last_cau_version = m_services.settings->get_str("last_cau_version", "");
  const std::int64_t last_cau_time = m_services.settings->get_int("last_cau_time", 0);
  const std::int64_t now = m_services.now();
  if (new_version == last_cau_version ||
      static_cast<std::int64_t>(static_cast<std::uint64_t>(now) -
                                static_cast<std::uint64_t>(last_cau_time)) < cau_quiet_seconds)
    cau = false;
  const bool cau_first = cau && wanted;

  const bool newer =
      wanted && !new_version.empty() && is_newer_version(app_version(), new_version, &log);
  const p2p_update_config p2p = parse_p2p_update(manifest);
  const bool magnet_ok = p2p.configured && p2p.enabled && !p2p.magnet_uri.empty() &&
                         p2p.magnet_uri.rfind("magnet:?", 0) == 0;
  const bool p2p_hit = p2p.configured && p2p.reason.empty() && !cau_first && newer &&
                       p2p_rollout_hit(static_cast<std::uint32_t>(p2p.rollout), id);
  bool active = host->has_bg_task_for(new_version);
  if (active && !magnet_ok) {
    log.debug("bg_update stopped by manifest config: target={}, reason={}", new_version,
              p2p.reason);
    host->stop_bg_task(new_version, p2p.reason.c_str());
    active = false;
  }
  if (cau_first && active) {
    log.debug("bg_update stopped because CAU has priority: target={}", new_version);
    host->stop_bg_task(new_version, "cau_priority");
    active = false;
  }
  const bool bg_owns = p2p_hit || active;
  if (active && !p2p_hit)
    log.debug("bg_update continues existing task despite current rollout miss: target={}",
              new_version);

  if (p2p.configured) {
    if (!p2p.reason.empty()) {
      log.debug("bg_update skipped: reason={}, enabled={}, rollout={}, delay={}", p2p.reason,
                p2p.enabled, p2p.rollout, p2p.webseed_delay_seconds);
    } else if (update && !top_hit) {
      log.debug("bg_update skipped: reason=top_rollout_miss, target={}, top_rollout={}",
                new_version, rollout);
    } else if (!newer) {
      log.debug("bg_update skipped: reason=version_not_eligible, target={}", new_version);
    } else {
      log.debug(
          "bg_update config seen: target={}, rollout={}, hit={}, delay={}, debug_show_in_ui={}, "
          "magnet_len={}",
          new_version, p2p.rollout, p2p_hit, p2p.webseed_delay_seconds, p2p.debug_show_in_ui,
          p2p.magnet_uri.size());
      if (p2p_hit) {
        bg_update_request request;
        request.version = new_version;
        request.magnet_uri = p2p.magnet_uri;
        request.rollout = p2p.rollout;
        request.webseed_delay_seconds = p2p.webseed_delay_seconds;
        request.debug_show_in_ui = p2p.debug_show_in_ui;
        active = host->start_bg_update(request);
        log.debug("bg_update start result: started={}", active);
      }
    }
  }

  auto& client = client_module();
  const bool http =
      wanted && !bg_owns && is_newer_version(app_version(), new_version, &log) &&
      is_newer_version(
          m_services.update_platform->file_version(m_services.file(client.partial_path())),
          new_version, &log);
  if (http) {
    log.info("HTTP client update to {} available, source=http_client, top_rollout={}", new_version,
             rollout);
    log.debug("update_audit source=http_client stage=download_start target={} top_rollout={}",
              new_version, rollout);
    // One download per module at a time.
    if (client.busy.exchange(1) == 0) {
      client.ready = false;
      std::make_shared<download_update>(m_services, client, cau)->start("");
    }
    if (cau) {
      if (reporter)
        reporter->report_event("cau", {{"action", analytics_action_prefix() + ".cau.download"}},
                               nubel_id);
      const std::string cau_url =
          manifest.contains("cau_url") ? manifest["cau_url"].get<std::string>() : std::string();
      auto& offers = cau_offers_module();
      if (offers.busy.exchange(1) == 0) {
        offers.ready = false;
        std::make_shared<download_update>(m_services, offers, cau)->start(cau_url);
      }
    }
  } else if (bg_owns) {
    log.info(
        "bg_update owns this update; skipping HTTP client update for {}, active={}, "
        "rollout_hit={}",
        new_version, active, p2p_hit);
  }
  walk_modules(manifest, wanted, bg_owns, rollout);
}

void check_for_update::walk_modules(const nlohmann::json& manifest, bool wanted, bool bg_owns,
                                    int rollout) {
  if (!manifest.contains("modules") || !manifest["modules"].is_object()) return;
  const auto& modules = manifest["modules"];
  auto& log = *m_services.log;
  for (auto& module : update_modules()) {
    auto it = modules.find(module.name);
    if (it == modules.end() || !it->is_object() || !it->contains("v")) continue;
    const std::string v = (*it)["v"].get<std::string>();
    if (v.empty()) continue;
    const bool is_client = std::string(module.name) == "client";
    if (is_client && bg_owns) {
      log.debug("module client skipped because bg_update claimed this rollout: target={}", v);
      continue;
    }
    if (is_client && !wanted) {
      log.debug("module client skipped by top-level rollout: target={}, rollout={}", v, rollout);
      continue;
    }
    const std::string download_version =
        m_services.update_platform->file_version(m_services.file(module.download_file));
    if (!is_newer_version(download_version, v, &log)) continue;
    const std::string installed_version =
        *module.installed_file
            ? m_services.update_platform->file_version(m_services.file(module.installed_file))
            : std::string(app_version());
    if (!is_newer_version(installed_version, v, &log)) continue;
    module.ready = false;
    if (module.busy.exchange(1) != 0) continue;
    const std::string url = it->contains("url") ? (*it)["url"].get<std::string>() : std::string();
    std::make_shared<download_update>(m_services, module, false)->start(url);
  }
}

void start_update_check(const update_services& services) {
  auto check = std::make_shared<check_for_update>(services);
  // Connections belong to the network thread.
  boost::asio::post(*services.ios, [check] { check->start(); });
  check_webui_package(services);
}
