// The profile client, the entry policy and the launcher against services on
// 127.0.0.1 (the profile service and two sites played by local servers).
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/post.hpp>

#include "app/mirrel_client.hpp"
#include "app/webui_entry_policy.hpp"
#include "app/webui_launcher.hpp"
#include "session/system_info.hpp"
#include "tests/app/shell_test_support.hpp"
#include "tests/support/local_http_server.hpp"

namespace pelmo::app {

namespace {

using namespace std::chrono_literals;
using strings = std::vector<std::string>;
// Bounds every wait, so a hung network step fails its test instead of blocking it.
constexpr auto deadline = 20s;

std::string base_of(const local_http_server& server) {
  return "http://127.0.0.1:" + std::to_string(server.port());
}

// A service reply with one context of the given entry, fresh for 3600 seconds.
std::string profile_answer(const std::string& entry) {
  return R"({"code":200,"data":{"contexts":[{"key":"webui_entry_profile_v1","status":0,)"
         R"("ttl_seconds":3600,"parameters":{"entry":")" +
         entry + R"("},"matched_group":"g"}]}})";
}

// A profile of this build issued `age` seconds ago, fresh for `ttl` seconds.
mirrel_profile cached_profile(const std::string& entry, std::int64_t age, std::int64_t ttl) {
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  mirrel_profile p;
  p.product = "pelmo";
  p.platform = "windows";
  p.version = pelmo::session::app_version();
  p.environment = "production";
  p.context_key = "webui_entry_profile_v1";
  p.entry = entry;
  p.issued_at = now - age;
  p.expires_at = p.issued_at + ttl;
  // The profile stays usable as stale for 604800 seconds, seven days, past its expiry.
  p.stale_until = p.expires_at + 604800;
  return p;
}

// Collects the bases a policy or launcher delivers.
struct answers {
  std::mutex mutex;
  std::condition_variable changed;
  strings bases;
  std::function<void(std::string)> collector() {
    return [this](std::string base) {
      std::lock_guard<std::mutex> lock(mutex);
      bases.push_back(std::move(base));
      changed.notify_all();
    };
  }
  // Returns false if count bases have not arrived by the deadline.
  bool wait_for(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, deadline, [&] { return bases.size() >= count; });
  }
  strings get() {
    std::lock_guard<std::mutex> lock(mutex);
    return bases;
  }
};

TEST(MirrelClient, PostsTheExactRequest) {
  local_http_server service([](const recorded_request&) {
    return scripted_answer::reply(200, profile_answer("target_domain_v1"));
  });
  shell_test::network_thread net;
  mirrel_client client(net.context(), base_of(service));
  std::promise<mirrel_profile> got;
  // The region is sent upper-cased, "at" becoming "AT", as the expected body shows.
  client.fetch("3b241101-e2bb-4255-8caf-4136c566a962", "at",
               [&got](mirrel_profile p) { got.set_value(p); });
  auto answer = got.get_future();
  ASSERT_EQ(answer.wait_for(deadline), std::future_status::ready);
  const mirrel_profile p = answer.get();
  EXPECT_TRUE(p.is_valid());
  EXPECT_EQ(p.entry, "target_domain_v1");

  const auto request = service.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/v1/context/fetch");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("Accept"), "application/json");
  EXPECT_EQ(request.body,
            R"({"app":{"platform":"windows","product":"pelmo","version":")" +
                pelmo::session::app_version() +
                R"("},"context_keys":["webui_entry_profile_v1"],"geo":{"region":"AT"},)"
                R"("user":{"device_id":"3b241101-e2bb-4255-8caf-4136c566a962"}})");
}

// A server error, a 204, a redirect and a reply padded past 70000 bytes each give an invalid
// profile, after exactly one request, so the redirect is not followed and nothing is retried.
TEST(MirrelClient, FailuresGiveTheEmptyProfile) {
  const scripted_answer failures[] = {
      scripted_answer::reply(500, profile_answer("target_domain_v1")),
      scripted_answer::reply(204, profile_answer("target_domain_v1")),
      scripted_answer::redirect(301, "/elsewhere"),
      scripted_answer::reply(200, std::string(70000, ' ') + profile_answer("current_domain")),
  };
  for (const auto& failure : failures) {
    local_http_server service([&failure](const recorded_request&) { return failure; });
    shell_test::network_thread net;
    mirrel_client client(net.context(), base_of(service));
    std::promise<mirrel_profile> got;
    client.fetch("d", "", [&got](mirrel_profile p) { got.set_value(p); });
    auto answer = got.get_future();
    ASSERT_EQ(answer.wait_for(deadline), std::future_status::ready);
    EXPECT_FALSE(answer.get().is_valid());
    EXPECT_EQ(service.request_count(), 1u);
  }
}

// A policy over a store, a profile service and two site addresses.
struct policy_fixture {
  shell_test::store_fixture store;
  shell_test::network_thread net;
  std::vector<webui_entry_metric> metrics;
  std::mutex metrics_mutex;
  // A target decision answers the first site with "/app" appended; a current decision answers the
  // second site as given.
  webui_sites sites{"http://127.0.0.1:1", "http://127.0.0.1:2"};

  webui_entry_policy::options options(const std::string& service,
                                      std::chrono::milliseconds decision = 1000ms) {
    webui_entry_policy::options o;
    o.sites = sites;
    o.profile_service = service;
    o.decision_time = decision;
    return o;
  }
  webui_metric_reporter reporter() {
    return [this](const webui_entry_metric& m) {
      std::lock_guard<std::mutex> lock(metrics_mutex);
      metrics.push_back(m);
    };
  }
  // "stage.result source reason" of each metric.
  strings reported() {
    std::lock_guard<std::mutex> lock(metrics_mutex);
    strings out;
    for (const auto& m : metrics)
      out.push_back(std::string(webui_entry_stage_name(m.stage)) + "." +
                    webui_entry_result_name(m.result) + " " + m.entry_mode + " " + m.source + " " +
                    m.failure_reason);
    return out;
  }
  // Polls every 10 ms until the deadline, because the cache is written on the network thread after
  // the answer arrives.
  bool cache_holds(const std::string& entry) {
    for (auto until = std::chrono::steady_clock::now() + deadline;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
      const auto p = load_cached_mirrel_profile(store.store);
      if (p.is_valid() && p.entry == entry) return true;
    }
    return false;
  }
};

TEST(WebuiEntryPolicy, FreshCacheAnswersAtOnceAndRefreshes) {
  local_http_server service([](const recorded_request&) {
    return scripted_answer::reply(200, profile_answer("current_domain"));
  });
  policy_fixture f;
  save_cached_mirrel_profile(f.store.store, cached_profile("target_domain_v1", 100, 3600));
  webui_entry_policy policy(f.net.context(), f.store.store, f.store.log, f.reporter(),
                            f.options(base_of(service)));
  strings got;
  policy.decide([&got](std::string base) { got.push_back(base); });
  // A fresh cached profile answers synchronously and reports source "cache"; the fetch still runs
  // but adds no metric.
  EXPECT_EQ(got, strings{"http://127.0.0.1:1/app"});  // before decide() returned
  EXPECT_EQ(f.reported(), strings{"decision.target target_domain_v1 cache "});
  // The background fetch refreshes the cache for the next run.
  EXPECT_TRUE(service.wait_for_requests(1, deadline));
  EXPECT_TRUE(f.cache_holds("current_domain"));
  EXPECT_EQ(f.reported().size(), 1u);
  EXPECT_TRUE(f.store.sink->contains(
      "webui_entry product=pelmo entry_mode=target_domain_v1 matched_group= source=cache "
      "fallback_reason="));
}

TEST(WebuiEntryPolicy, FreshProfileFromTheService) {
  local_http_server service([](const recorded_request&) {
    return scripted_answer::reply(200, profile_answer("target_domain_v1"));
  });
  policy_fixture f;
  webui_entry_policy policy(f.net.context(), f.store.store, f.store.log, f.reporter(),
                            f.options(base_of(service), 20s));
  answers a;
  policy.decide(a.collector());
  ASSERT_TRUE(a.wait_for(1));
  EXPECT_EQ(a.get(), strings{"http://127.0.0.1:1/app"});
  EXPECT_EQ(f.reported(), strings{"decision.target target_domain_v1 mirrel "});
  EXPECT_TRUE(f.cache_holds("target_domain_v1"));
  // With no cache, the policy waits up to 20 s for the service, reports source "mirrel", and
  // stores a version-4 UUID as the device id it sent.
  EXPECT_TRUE(is_uuid_v4(f.store.store.get_string(mirrel::device_id_key, "")));
}

struct fallback_case {
  const char* name;
  std::int64_t cache_age;  // seconds since issue; 0: no cache
  bool silent_service;     // else the service answers 500
  const char* base;
  strings metrics;
};

TEST(WebuiEntryPolicy, FallsBackToStaleCacheOrBuiltIn) {
  // With a 3600 s lifetime, two days past issue is expired but inside the seven-day stale window,
  // while eight days past is outside it, so the built-in current site is chosen.
  const std::int64_t two_days_past = 3600 + 2 * 86400;
  const std::int64_t eight_days_past = 3600 + 8 * 86400;
  const fallback_case cases[] = {
      {"stale cache, slow service",
       two_days_past,
       true,
       "http://127.0.0.1:1/app",
       {"decision.target target_domain_v1 stale_cache ",
        "decision.failed target_domain_v1 stale_cache decision_timeout"}},
      {"stale cache, service error",
       two_days_past,
       false,
       "http://127.0.0.1:1/app",
       {"decision.target target_domain_v1 stale_cache ",
        "decision.failed target_domain_v1 stale_cache mirrel_error"}},
      {"cache too old, service error",
       eight_days_past,
       false,
       "http://127.0.0.1:2",
       {"decision.current current_domain built_in ",
        "decision.failed current_domain built_in mirrel_error"}},
      {"no cache, slow service",
       0,
       true,
       "http://127.0.0.1:2",
       {"decision.current current_domain built_in ",
        "decision.failed current_domain built_in decision_timeout"}},
  };
  for (const auto& c : cases) {
    // A silent server never answers; the other answers every request with 500.
    auto service = c.silent_service
                       ? local_http_server::silent()
                       : std::make_unique<local_http_server>([](const recorded_request&) {
                           return scripted_answer::reply(500, "");
                         });
    policy_fixture f;
    // An age of 0 means no profile is saved.
    if (c.cache_age)
      save_cached_mirrel_profile(f.store.store,
                                 cached_profile("target_domain_v1", c.cache_age, 3600));
    // The decision time is short here; the slow service still never answers in time.
    webui_entry_policy policy(f.net.context(), f.store.store, f.store.log, f.reporter(),
                              f.options(base_of(*service), c.silent_service ? 100ms : 20000ms));
    answers a;
    policy.decide(a.collector());
    policy.decide(a.collector());  // waits with the first; one fetch
    ASSERT_TRUE(a.wait_for(2)) << c.name;
    EXPECT_EQ(a.get(), (strings{c.base, c.base})) << c.name;
    // Each case reports the decision it fell back to, then a failed decision naming why.
    EXPECT_EQ(f.reported(), c.metrics) << c.name;
    policy.abort();
    // The two decide calls share one fetch, so the service sees at most one request.
    EXPECT_LE(service->request_count(), 1u) << c.name;
  }
}

TEST(WebuiEntryPolicy, LateProfileIsCachedForTheNextRun) {
  local_http_server service([](const recorded_request&) {
    scripted_answer late = scripted_answer::reply(200, profile_answer("target_domain_v1"));
    // The reply is held 500 ms, well past the 50 ms decision time, so the built-in site is chosen
    // first and the late profile is only cached.
    late.steps.insert(late.steps.begin(), scripted_answer::step{500ms, ""});
    return late;
  });
  policy_fixture f;
  webui_entry_policy policy(f.net.context(), f.store.store, f.store.log, f.reporter(),
                            f.options(base_of(service), 50ms));
  answers a;
  policy.decide(a.collector());
  ASSERT_TRUE(a.wait_for(1));
  EXPECT_TRUE(f.cache_holds("target_domain_v1"));
  EXPECT_EQ(a.get(), strings{"http://127.0.0.1:2"});
  EXPECT_EQ(f.reported().at(1), "decision.failed current_domain built_in decision_timeout");
}

TEST(WebuiEntryPolicy, AbortDropsWaitingCallbacks) {
  auto service = local_http_server::silent();
  policy_fixture f;
  std::atomic<int> calls{0};
  {
    webui_entry_policy policy(f.net.context(), f.store.store, f.store.log, f.reporter(),
                              f.options(base_of(*service), 50ms));
    // Both callbacks, one given before abort and one after, must never run, and no metric may be
    // reported.
    policy.decide([&calls](std::string) { ++calls; });
    policy.abort();
    policy.decide([&calls](std::string) { ++calls; });
  }
  // The decision timer was due before this; its handler has run.
  f.net.settle(50ms);
  EXPECT_EQ(calls.load(), 0);
  EXPECT_TRUE(f.reported().empty());
}

// A launcher whose policy chooses from a cached profile of `entry`.
struct launcher_fixture : policy_fixture {
  // Read through the lambda on each launch, so changing it changes the next local base.
  std::atomic<int> port{38565};
  std::unique_ptr<webui_launcher> launcher;

  void start(const std::string& entry, const webui_sites& s, const std::string& service = "") {
    sites = s;
    save_cached_mirrel_profile(store.store, cached_profile(entry, 10, 3600));
    webui_launcher::options o;
    // Without a given service, the profile service points at the first site's address; the cached
    // profile, ten seconds old, is fresh and so decides from cache.
    o.policy = options(service.empty() ? "http://127.0.0.1:1" : service);
    o.probe_timeout = 20s;
    launcher = std::make_unique<webui_launcher>(
        net.context(), store.store, [this] { return port.load(); }, store.log, reporter(), o);
  }
};

// The probe asks for index.html under the entry's base; here it is redirected once and then
// served.
scripted_answer site_answer(const recorded_request& r) {
  if (r.target == "/app/gui/index.html")
    return scripted_answer::redirect(301, "/app/gui/moved.html");
  if (r.target == "/app/gui/moved.html") return scripted_answer::reply(200, "<html></html>");
  return scripted_answer::reply(404, "");
}

TEST(WebuiLauncher, RemoteAfterRedirectDecidedOnce) {
  local_http_server site(site_answer);
  launcher_fixture f;
  f.start("target_domain_v1", {base_of(site), "http://127.0.0.1:2"});
  answers a;
  // Three launches before any answer share one decision and one probe.
  for (int i = 0; i < 3; ++i) f.launcher->launch(a.collector());
  ASSERT_TRUE(a.wait_for(3));
  const std::string remote = base_of(site) + "/app";
  EXPECT_EQ(a.get(), (strings{remote, remote, remote}));
  // Decided: the next answer comes before launch() returns.
  strings later;
  f.launcher->launch([&later](std::string base) { later.push_back(base); });
  EXPECT_EQ(later, strings{remote});
  // One probe request and the one that followed its redirect.
  EXPECT_EQ(site.request_count(), 2u);  // one probe, one redirect
  EXPECT_EQ(f.reported(), (strings{"decision.target target_domain_v1 cache ",
                                   "remote_probe.attempt target_domain_v1  "}));
  EXPECT_TRUE(f.store.sink->contains("webui_entry remote_probe=online entry_url=" + remote +
                                     " fallback_reason="));
  EXPECT_TRUE(f.store.sink->contains(
      "webui_entry navigation=dispatch destination=remote entry_url=" + remote));
}

TEST(WebuiLauncher, NotFoundFallsBackToLocal) {
  local_http_server site([](const recorded_request&) { return scripted_answer::reply(404, ""); });
  launcher_fixture f;
  f.start("target_domain_v1", {base_of(site), "http://127.0.0.1:2"});
  answers a;
  f.launcher->launch(a.collector());
  ASSERT_TRUE(a.wait_for(1));
  EXPECT_EQ(a.get(), strings{"http://127.0.0.1:38565"});
  {
    std::lock_guard<std::mutex> lock(f.metrics_mutex);
    // The metrics are the decision, the probe attempt and the probe failure, whose JSON carries
    // the HTTP status.
    ASSERT_EQ(f.metrics.size(), 3u);
    EXPECT_EQ(make_webui_entry_metric_json(f.metrics[2]),
              (nlohmann::json{{"action", "webui_entry.v1.pelmo.remote_probe.failed"},
                              {"schema_version", 1},
                              {"product", "pelmo"},
                              {"stage", "remote_probe"},
                              {"result", "failed"},
                              {"entry_mode", "target_domain_v1"},
                              {"failure_reason", "http_error"},
                              {"http_status", 404}}));
  }
  EXPECT_TRUE(f.store.sink->contains("webui_entry remote_probe=offline entry_url=" + base_of(site) +
                                     "/app fallback_reason=remote_probe_failed"));
  // The local base reads the port anew.
  f.port = 40000;
  strings later;
  f.launcher->launch([&later](std::string base) { later.push_back(base); });
  EXPECT_EQ(later, strings{"http://127.0.0.1:40000"});
}

TEST(WebuiLauncher, UnreachableSiteIsATransportError) {
  launcher_fixture f;
  std::string closed;
  {
    local_http_server gone([](const recorded_request&) { return scripted_answer::reply(200, ""); });
    // The server is gone once this block ends, leaving an address with nothing listening.
    closed = base_of(gone);
  }
  f.start("target_domain_v1", {closed, "http://127.0.0.1:2"});
  answers a;
  f.launcher->launch(a.collector());
  ASSERT_TRUE(a.wait_for(1));
  // A transport failure also falls back to the local base and records a nonzero error code.
  EXPECT_EQ(a.get(), strings{"http://127.0.0.1:38565"});
  std::lock_guard<std::mutex> lock(f.metrics_mutex);
  ASSERT_EQ(f.metrics.size(), 3u);
  EXPECT_EQ(f.metrics[2].failure_reason, "transport_error");
  EXPECT_NE(f.metrics[2].error_code, 0);
}

TEST(WebuiLauncher, ProductSiteIsProbedWithoutMetrics) {
  local_http_server site([](const recorded_request& r) {
    return scripted_answer::reply(r.target == "/gui/index.html" ? 200 : 404, "");
  });
  launcher_fixture f;
  f.start("current_domain", {"http://127.0.0.1:1", base_of(site)});
  answers a;
  f.launcher->launch(a.collector());
  ASSERT_TRUE(a.wait_for(1));
  EXPECT_EQ(a.get(), strings{base_of(site)});
  // The current site is probed too, but only the decision is reported.
  EXPECT_EQ(f.reported(), strings{"decision.current current_domain cache "});
}

TEST(WebuiLauncher, AbortDuringTheProbe) {
  auto site = local_http_server::silent();
  launcher_fixture f;
  f.start("target_domain_v1", {base_of(*site), "http://127.0.0.1:2"});
  std::atomic<int> calls{0};
  f.launcher->launch([&calls](std::string) { ++calls; });
  ASSERT_TRUE(site->wait_for_requests(0, deadline));
  // Waits until the probe has connected, so abort lands while the probe is in flight.
  for (auto until = std::chrono::steady_clock::now() + deadline;
       site->connection_count() == 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  f.launcher->abort();
  f.launcher->launch([&calls](std::string) { ++calls; });
  f.launcher.reset();
  std::promise<void> drained;
  // Once this posted handler runs, handlers queued on the context before it have run, so no late
  // callback can still arrive.
  boost::asio::post(f.net.context(), [&drained] { drained.set_value(); });
  drained.get_future().wait();
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace

}  // namespace pelmo::app
