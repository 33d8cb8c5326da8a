// The fetcher of .torrent files for adds by URL, against a local server.
#include "webui/url_fetcher.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include "tests/support/eventually.hpp"
#include "tests/support/local_http_server.hpp"
#include "tests/support/test_log_sink.hpp"

namespace pelmo::webui {

namespace {

using namespace std::chrono_literals;

// A completion that throws is logged on the fetcher's thread, and the fetches
// after it still run and complete.
TEST(UrlFetcher, ACompletionThatThrowsIsLoggedAndTheNextFetchRuns) {
  local_http_server web([](const recorded_request&) { return scripted_answer::reply(200, "d"); });
  auto sink = std::make_shared<test_log_sink>();
  url_fetcher fetcher(1, 4, std::make_shared<spdlog::logger>("webui", sink));
  ASSERT_TRUE(fetcher.fetch(web.url("/first.torrent"), 1024, 20s,
                            [](std::vector<char>, const lt::error_code&) {
                              throw std::runtime_error("the add failed");
                            }));
  std::atomic<bool> second{false};
  ASSERT_TRUE(fetcher.fetch(web.url("/second.torrent"), 1024, 20s,
                            [&](std::vector<char> body, const lt::error_code& ec) {
                              second = !ec && body == std::vector<char>{'d'};
                            }));
  EXPECT_TRUE(loopback::eventually([&] { return second.load(); }));
  EXPECT_TRUE(sink->contains("[webui] [error] A URL fetch's completion failed: the add failed"));
  fetcher.stop();
}

}  // namespace

}  // namespace pelmo::webui
