/*
 * Ties the fixture's parts together. The updater reports to recording_host as short strings that
 * tests wait for. Checks go through thread_noting_platform, so tests can see which threads
 * verified files and read versions. updater_fixture owns all of this, and since its members depend
 * on those declared before them, their order matters.
 */
#pragma once
// What the updater's tests share: an in-memory settings store, a host that
// records what the updater tells it, a recording analytics reporter, and a
// fixture with a TLS update server, signed fixtures and a running network
// context. Test thread plus the fixture's network thread.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "net/http_tls.hpp"
#include "net/resolver.hpp"
#include "storage/save_settings_interface.hpp"
#include "telemetry/reporter_slot.hpp"
#include "tests/support/local_http_server.hpp"
#include "tests/support/memory_settings.hpp"
#include "tests/support/recording_reporter.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/test_certificates.hpp"
#include "tests/support/test_log_sink.hpp"
#include "tests/support/update_signing.hpp"
#include "update/linux_update_platform.hpp"
#include "update/update_modules.hpp"
#include "update/update_services.hpp"

namespace pelmo::update {

using loopback::memory_settings;

// Records every call; waits on them with deadlines.
class recording_host : public update_interface {
 public:
  void on_update_ready(const std::string& module, const std::string& version,
                       bool prompt) override {
    record("ready " + module + " " + version + (prompt ? " prompt" : ""));
  }
  void apply_features(const nlohmann::json& f) override { record("features " + f.dump()); }
  void on_new_version_seen(const std::string& v) override { record("seen " + v); }
  // Answers with active, which tests set to make a background task appear to exist.
  bool has_bg_task_for(const std::string& v) override {
    record("has " + v);
    return active;
  }
  void stop_bg_task(const std::string& v, const char* reason) override {
    record("stop " + v + " " + reason);
  }
  // Records the version, rollout and webseed delay, and reports the task as started every time.
  bool start_bg_update(const bg_update_request& r) override {
    record("start " + r.version + " " + std::to_string(r.rollout) + " " +
           std::to_string(r.webseed_delay_seconds));
    return true;
  }

  // Returns a copy taken under the lock, so the caller can scan it while the network thread keeps
  // recording.
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> l(m_mutex);
    return m_calls;
  }
  bool has(const std::string& call) {
    auto c = calls();
    return std::find(c.begin(), c.end(), call) != c.end();
  }
  // The predicate runs under the lock, so a call recorded before the wait began still counts;
  // returns false if the call has not appeared by the timeout.
  bool wait_for(const std::string& call, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> l(m_mutex);
    return m_changed.wait_for(l, timeout, [&] {
      return std::find(m_calls.begin(), m_calls.end(), call) != m_calls.end();
    });
  }
  bool active = false;

 private:
  // Each record wakes all waiters, and each waiter rechecks for its own call.
  void record(std::string call) {
    std::lock_guard<std::mutex> l(m_mutex);
    m_calls.push_back(std::move(call));
    m_changed.notify_all();
  }
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::string> m_calls;
};

using recording_reporter = loopback::recording_reporter;

// The platform, noting the thread of every signature check and version read.
class thread_noting_platform : public linux_update_platform {
 public:
  using linux_update_platform::linux_update_platform;
  // Notes the calling thread, then defers to the real check unchanged.
  bool verify(const std::string& path, spdlog::logger& log) override {
    note(m_verify_threads);
    return linux_update_platform::verify(path, log);
  }
  std::string file_version(const std::string& path) override {
    note(m_version_threads);
    return linux_update_platform::file_version(path);
  }
  // Returns copies taken under the lock, because checks may note threads at the same time.
  std::vector<std::thread::id> verify_threads() { return copy(m_verify_threads); }
  std::vector<std::thread::id> version_threads() { return copy(m_version_threads); }

 private:
  void note(std::vector<std::thread::id>& threads) {
    std::lock_guard<std::mutex> l(m_mutex);
    threads.push_back(std::this_thread::get_id());
  }
  std::vector<std::thread::id> copy(const std::vector<std::thread::id>& threads) {
    std::lock_guard<std::mutex> l(m_mutex);
    return threads;
  }
  std::mutex m_mutex;
  std::vector<std::thread::id> m_verify_threads;
  std::vector<std::thread::id> m_version_threads;
};

// The id "00000000..." is inside every rollout above 0.
inline const std::string in_rollout_id = std::string(40, '0');

// Members are built in order: dir first, then the signer writing into it, then the platform
// reading the signer's anchors; certs is filled in by the constructor.
class updater_fixture : public ::testing::Test {
 protected:
  updater_fixture();
  ~updater_fixture() override;

  std::string file(const std::string& name) const { return dir.file(name); }
  update_services services();
  // Runs `f` on the network thread and waits for it.
  void on_network(const std::function<void()>& f);
  // Serves `body` (200) at `path`, 404 elsewhere.
  void serve(const std::string& path, std::string body);
  std::string url(const std::string& path) const { return server->url(path); }

  loopback::temp_folder dir;
  update_signer signer{dir.path().string()};
  thread_noting_platform platform{signer.anchors(), dir.path().string()};
  test_certificates certs;
  std::mutex served_mutex;
  // Bodies keyed by exact request target, guarded by served_mutex because the server's handler
  // reads them.
  std::map<std::string, std::string> served;
  std::unique_ptr<local_http_server> server;
  boost::asio::io_context ios;
  // Keeps ios.run() on the network thread waiting for work; the destructor resets it.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{ios.get_executor()};
  // The resolver belongs to ios and is aborted on the network thread during teardown.
  pelmo::net::resolver resolver{ios};
  std::thread network;
  memory_settings settings;
  recording_host host;
  std::shared_ptr<recording_reporter> reporter =
      std::make_shared<recording_reporter>(in_rollout_id);
  std::shared_ptr<test_log_sink> sink = std::make_shared<test_log_sink>();
  std::shared_ptr<spdlog::logger> log = std::make_shared<spdlog::logger>("check-for-update", sink);
  std::shared_ptr<update_environment> env = std::make_shared<update_environment>();
  // The value env->now returns; tests may change it.
  std::int64_t now = 1'800'000'000;
  std::mutex prompt_mutex;
  std::vector<std::string> prompts;
  // Every prompt is answered with this value, no unless a test sets another.
  install_answer prompt_answer = install_answer::no;
  // Shared with every services() bundle and closed first in the destructor.
  std::shared_ptr<update_lifetime> lifetime = std::make_shared<update_lifetime>();
};

}  // namespace pelmo::update
