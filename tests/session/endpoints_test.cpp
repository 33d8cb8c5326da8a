/*
 * Each case checks the endpoint table in a child test process that sets PELMO_ENDPOINTS and exits
 * 0 only if its check holds. The cases cover the built-in defaults, a JSON file whose string
 * entries override them, an entry with a non-string value that keeps its default, and a broken
 * file that leaves every default in place.
 */
#include "session/endpoints.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "tests/support/loopback_swarm.hpp"
#include "tests/support/scoped_env.hpp"

namespace pelmo::session {

namespace {

// The table is read once per process, so each case runs in a fresh one.
void expect_in_fresh_process(const char* table_file, bool (*check)()) {
  // The threadsafe style re-executes the test binary for the child, so the child starts with the
  // table still unread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        scoped_env env("PELMO_ENDPOINTS", table_file);
        std::_Exit(check() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(endpoints, defaults_stay_under_the_reserved_domain) {
  // With no file named, the defaults apply, and an unknown name gives an empty string.
  expect_in_fresh_process(nullptr, [] {
    return endpoints::get(endpoints::dht_router_maker) == "dht.pelmora.example:6881" &&
           endpoints::get(endpoints::dht_router_sibling) == "dht.sibling.pelmora.example:6881" &&
           endpoints::ca_bundle().empty() && endpoints::get("no_such_entry").empty();
  });
}

TEST(endpoints, a_json_file_overrides_entries_and_names_a_ca_bundle) {
  loopback::temp_folder folder;
  const std::string file = folder.file("endpoints.json");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the child reads it.
  std::ofstream(file) << R"({"dht_router_maker": "127.0.0.1:6881", "ca_bundle": "/tmp/ca.pem",
                            "dht_router_sibling": 7})";
  expect_in_fresh_process(file.c_str(), [] {
    return endpoints::get(endpoints::dht_router_maker) == "127.0.0.1:6881" &&
           // Not a string: the default stays.
           endpoints::get(endpoints::dht_router_sibling) == "dht.sibling.pelmora.example:6881" &&
           endpoints::ca_bundle() == "/tmp/ca.pem";
  });
}

TEST(endpoints, a_broken_file_leaves_the_defaults) {
  loopback::temp_folder folder;
  const std::string file = folder.file("endpoints.json");
  // The JSON stops after a key, so the file cannot be parsed.
  std::ofstream(file) << R"({"ca_bundle": )";
  expect_in_fresh_process(file.c_str(), [] {
    return endpoints::ca_bundle().empty() &&
           endpoints::get(endpoints::dht_router_maker) == "dht.pelmora.example:6881";
  });
}

}  // namespace

}  // namespace pelmo::session
