#include "update/update_services.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <future>
#include <iterator>

#include <boost/asio/post.hpp>

#include "net/http_connection.hpp"
#include "session/endpoints.hpp"
#include "session/thread_checker.hpp"

namespace pelmo::update {

namespace {
// A network thread that does not get to the closing in this time is wedged.
constexpr std::chrono::seconds close_deadline{10};
}  // namespace

void update_lifetime::track(const std::shared_ptr<pelmo::net::http_connection>& connection) {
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
  std::vector<std::weak_ptr<pelmo::net::http_connection>> connections;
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

update_lifetime::~update_lifetime() { join_workers(false); }

void update_lifetime::run_apart(boost::asio::io_context& ios, std::function<void()> work,
                                std::function<void()> done) {
  join_workers(true);
  // Checked and recorded under the lock close() collects the workers with: a
  // thread starts only when close() will wait for it.
  std::lock_guard<std::mutex> lock(m_workers_mutex);
  if (closed()) return;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([this, &ios, work = std::move(work), done = std::move(done), finished] {
    try {
      work();
    } catch (...) {
      // Exceptions stay on their thread; `done` finds the work's result unset.
    }
    // The lifetime waits for this thread before it goes, so `this` is alive here.
    if (!closed())
      boost::asio::post(ios, [weak = weak_from_this(), done] {
        const auto self = weak.lock();
        if (self && !self->closed()) done();
      });
    finished->store(true);
  });
  m_workers.push_back({std::move(thread), std::move(finished)});
}

void update_lifetime::join_workers(bool finished_only) {
  std::vector<worker> joining;
  {
    std::lock_guard<std::mutex> lock(m_workers_mutex);
    auto kept = std::partition(m_workers.begin(), m_workers.end(), [&](const worker& w) {
      return finished_only && !w.finished->load();
    });
    std::move(kept, m_workers.end(), std::back_inserter(joining));
    m_workers.erase(kept, m_workers.end());
  }
  for (worker& w : joining) {
    if (!w.thread.joinable()) continue;
    // The last owner may let go on a worker itself, which cannot wait for itself.
    if (w.thread.get_id() == std::this_thread::get_id())
      w.thread.detach();
    else
      w.thread.join();
  }
}

void update_lifetime::close(boost::asio::io_context& ios) {
  PELMO_ASSERT_ON(!ios.get_executor().running_in_this_thread());
  if (m_closed.exchange(true)) return;
  // Work apart ends on its own; none of it starts anything once closed.
  struct join_at_end {
    update_lifetime* self;
    ~join_at_end() { self->join_workers(false); }
  } join{this};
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

void update_services::run_apart(std::function<void()> work, std::function<void()> done) const {
  if (lifetime) return lifetime->run_apart(*ios, std::move(work), std::move(done));
  work();
  done();
}

std::string update_services::file(const std::string& name) const {
  return (std::filesystem::path(env ? env->work_dir : ".") / name).string();
}

namespace {
std::string endpoint_or(const char* name, const char* fallback) {
  std::string value = pelmo::session::endpoints::get(name);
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

}  // namespace pelmo::update
