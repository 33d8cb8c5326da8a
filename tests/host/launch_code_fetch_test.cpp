// The program's own fetches never sign in to its server: that holds for the
// launch code in the web UI's address too.
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "host/web_session.hpp"
#include "serving/auth.hpp"
#include "session/web_text.hpp"
#include "tests/support/curl_client.hpp"
#include "tests/support/host_fixture.hpp"
#include "tests/support/host_parts.hpp"
#include "tests/support/test_log_sink.hpp"

namespace pelmo::host {

using namespace std::chrono_literals;

// An add-url aimed at the token page with a live launch code makes the program
// fetch it from its own process: that fetch redeems nothing (the add fails), and
// the owner's browser still signs in with the code afterwards.
TEST(LaunchCodeFetch, AnAddedUrlAtALiveLaunchCodeLeavesItForTheBrowser) {
  host_fixture f;
  f.keep_own_sign_ins_out();  // as the program runs
  web_session& host = f.start_with_admin();
  auto sink = std::make_shared<test_log_sink>();
  parts(host).loggers().add_sink(sink);
  const auto [user, code] = host.local_api_credentials("");
  ASSERT_FALSE(code.empty());
  const std::string server = "http://127.0.0.1:" + std::to_string(host.webui_port());
  const std::string page = server + "/gui/token.html?localauth=" + user + ":" + code;

  // From another process (curl), as a script of the owner's would add it.
  const std::string added =
      curl_status(false,
                  server + "/gui/?token=" + parts(host).users().api_token() +
                      "&action=add-url&s=" + pelmo::session::percent_encode(page),
                  {"-u", "admin:secret"});
  if (added.empty()) GTEST_SKIP() << "curl could not run; not run";
  ASSERT_EQ(added, "200");
  ASSERT_TRUE(sink->wait_for("Failed to add a torrent from a URL", 60s))
      << "the fetch of the token page did not end";

  EXPECT_EQ(curl_status(false, page), "200") << "the browser's code was spent by the fetch";
  EXPECT_EQ(curl_status(false, page), "403") << "still good for one redemption only";
}

}  // namespace pelmo::host
