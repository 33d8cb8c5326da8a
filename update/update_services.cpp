#include "update/update_services.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <future>

#include <boost/asio/post.hpp>

#include "session/endpoints.hpp"
#include "session/http_connection.hpp"
#include "session/thread_checker.hpp"

namespace {
// A network thread that does not get to the closing in this time is wedged.
constexpr std::chrono::seconds close_deadline{10};
}  // namespace

void update_lifetime::track(const std::shared_ptr<pelmo::http_connection>& connection) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_connections.erase(std::remove_if(m_connections.begin(), m_connections.end(),
                                     [](const auto& c) { return c.expired(); }),
                      m_connections.end());
  m_connections.push_back(connection);
}

void update_lifetime::track(const std::shared_ptr<boost::asio::steady_timer>& timer) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_timers.erase(
      std::remove_if(m_timers.begin(), m_timers.end(), [](const auto& t) { return t.expired(); }),
      m_timers.end());
  m_timers.push_back(timer);
}

void update_lifetime::close_tracked() {
  std::vector<std::weak_ptr<pelmo::http_connection>> connections;
  std::vector<std::weak_ptr<boost::asio::steady_timer>> timers;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    connections.swap(m_connections);
    timers.swap(m_timers);
  }
  for (const auto& c : connections)
    if (auto connection = c.lock()) connection->close(true);
  for (const auto& t : timers)
    if (auto timer = t.lock()) timer->cancel();
}

void update_lifetime::close(boost::asio::io_context& ios) {
  PELMO_ASSERT_ON(!ios.get_executor().running_in_this_thread());
  if (m_closed.exchange(true)) return;
  // Handlers run one at a time on the network thread: once this has run there,
  // none that saw the updater open is still running.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  boost::asio::post(ios, [self = shared_from_this(), done] {
    self->close_tracked();
    done->set_value();
  });
  if (ios.stopped()) return;
  finished.wait_for(close_deadline);
}

std::int64_t update_services::now() const {
  if (env && env->now) return env->now();
  return static_cast<std::int64_t>(std::time(nullptr));
}

std::string update_services::file(const std::string& name) const {
  return (std::filesystem::path(env ? env->work_dir : ".") / name).string();
}

namespace {
std::string endpoint_or(const char* name, const char* fallback) {
  std::string value = endpoints::get(name);
  return value.empty() ? fallback : value;
}
}  // namespace

std::shared_ptr<const update_environment> default_update_environment(std::string work_dir) {
  auto env = std::make_shared<update_environment>();
  env->work_dir = std::move(work_dir);
  const std::string update_host = endpoint_or("update_host", "https://update.pelmora.example");
  env->manifest_url = update_host + "/update/pelmo_update.json";
  env->client_installer_url = update_host + "/update/pelmo_installer.exe";
  env->cau_offers_url =
      endpoint_or("cau_offers_url", "https://cdn.pelmora.example/offers/sibling_installer.exe");
  env->helper_package_url =
      endpoint_or("helper_artifacts_host", "https://artifacts.pelmora.example");
  env->webui_config_url = endpoint_or("webui_config_host", "https://config.pelmora.example");
  env->webui_package_url = endpoint_or("webui_package_host", "https://packages.pelmora.example");
  return env;
}
