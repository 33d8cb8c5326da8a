/*
 * Table tests for the version rules. They cover parsing version strings, comparing them, matching
 * against the running version, placing ids in rollout buckets, reading the p2p_update manifest
 * block and taking the web UI package number out of a URL. Each row is checked on its own and
 * named in the failure message.
 */
#include "update/version_rules.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "tests/support/test_log_sink.hpp"

namespace pelmo::update {

namespace {

// Returns a trace-level logger that writes into the given sink, so tests can look for warning
// lines.
std::shared_ptr<spdlog::logger> logger_with(std::shared_ptr<test_log_sink> sink) {
  auto log = std::make_shared<spdlog::logger>("version-test", sink);
  log->set_level(spdlog::level::trace);
  return log;
}

// Commas count as dots and an empty last part reads as 0, but a stray character, a leading space
// or empty text gives no parts.
TEST(VersionRules, ParseVersionNumbers) {
  struct {
    const char* text;
    std::vector<std::int32_t> parts;
  } cases[] = {
      {"1.6.0.6605", {1, 6, 0, 6605}},
      {"1,6,0,6605", {1, 6, 0, 6605}},
      {"1.6.0.", {1, 6, 0, 0}},
      {"1.6.0.6605b", {}},
      {" 1.6", {}},
      {"", {}},
      {"7", {7}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version_numbers(c.text), c.parts) << c.text;
}

TEST(VersionRules, IsNewerVersion) {
  struct {
    const char* current;
    const char* candidate;
    bool newer;
    bool logs;
  } cases[] = {
      {"1.6.0.6605", "1.6.0.6606", true, false},
      {"1.6.0.6606", "1.6.0.6605", false, false},
      {"1.6.0.6605", "1.6.0.6605", false, false},
      {"", "anything", true, false},
      {"1.6.0.6605", "", false, true},
      {"1.6", "1.6.0.1", false, true},
      {"0.0.0.0", "0.0.0.1", true, false},
      {"1.9.0.0", "1.10.0.0", true, false},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<test_log_sink>();
    auto log = logger_with(sink);
    EXPECT_EQ(is_newer_version(c.current, c.candidate, log.get()), c.newer)
        << c.current << " " << c.candidate;
    EXPECT_EQ(sink->contains("is_newer_version - version formating is wrong"), c.logs);
  }
}

// The rows pin the running version to 1.6.0.6605: 6606 is newer and 6605 is not. Only four
// dot-separated numbers count.
TEST(VersionRules, NewerThanRunning) {
  struct {
    const char* version;
    bool newer;
  } cases[] = {{"1.6.0.6606", true},   {"1.6.0.6605", false}, {"1.6.0.6604", false},
               {"1.6.0.6606b", false}, {"1.6.0", false},      {"1..0.6606", false},
               {"2.0.0.0.", false},    {"1.7.0.0", true}};
  for (const auto& c : cases) EXPECT_EQ(is_newer_than_running(c.version), c.newer) << c.version;
  EXPECT_TRUE(is_four_part_version("1.6.0.6606"));
  EXPECT_FALSE(is_four_part_version("../../x"));
  // parse_version_numbers accepts commas, but a four-part version must use dots.
  EXPECT_FALSE(is_four_part_version("1,6,0,6606"));
}

// low starts with eight zeros and high with eight f's, the bottom and top of the bucket range.
TEST(VersionRules, RolloutHit) {
  const std::string low = "00000000" + std::string(32, 'a');
  const std::string high = "ffffffff" + std::string(32, 'a');
  struct {
    std::uint32_t percent;
    const std::string& id;
    bool hit;
  } cases[] = {
      {50, low, true},
      {50, high, false},
      {100, high, true},
      {0, low, false},
      {static_cast<std::uint32_t>(-1), high, true},
      {99, high, false},
  };
  // The -1 row casts to a uint32 far above 100 and still hits the top id.
  for (const auto& c : cases) EXPECT_EQ(rollout_hit(c.percent, c.id), c.hit) << c.percent;
  // id[7] is the most significant digit: "0000000f" is 15/16 of the way up.
  EXPECT_FALSE(rollout_hit(90, "0000000f" + std::string(32, '0')));
  EXPECT_TRUE(rollout_hit(94, "0000000f" + std::string(32, '0')));
  // The f at id[0] is the least significant digit, so this id sits near the bottom and a 10
  // percent rollout takes it.
  EXPECT_TRUE(rollout_hit(10, "f0000000" + std::string(32, '0')));
}

// 0 percent misses and 100 percent hits, even for a one-character id.
TEST(VersionRules, P2pRolloutBucketsApart) {
  EXPECT_FALSE(p2p_rollout_hit(0, "x"));
  EXPECT_TRUE(p2p_rollout_hit(100, "x"));
  // Over many ids the two tests disagree for some: they use different buckets.
  int differ = 0;
  for (int i = 0; i < 200; ++i) {
    char id[41];
    // The multiply spreads the first eight hex digits across the range, and the index in the tail
    // keeps each id distinct.
    std::snprintf(id, sizeof(id), "%08x%032x", i * 2654435761u, i);
    differ += rollout_hit(10, id) != p2p_rollout_hit(10, id);
  }
  EXPECT_GT(differ, 0);
}

TEST(VersionRules, P2pUpdateConfig) {
  using nlohmann::json;
  const std::string magnet = "magnet:?xt=urn:btih:" + std::string(40, 'a');
  struct {
    json manifest;
    const char* reason;
    bool configured;
    int rollout;
  } cases[] = {
      {json::object(), "not_configured", false, 0},
      {json{{"p2p_update", 5}}, "not_object", true, 0},
      {json{{"p2p_update", {{"enabled", false}}}}, "disabled", true, 0},
      {json{{"p2p_update", {{"enabled", 1}}}}, "missing_magnet_uri", true, 0},
      {json{{"p2p_update", {{"enabled", true}, {"magnet_uri", "http://x/"}}}}, "invalid_magnet_uri",
       true, 0},
      {json{{"p2p_update", {{"enabled", true}, {"magnet_uri", magnet}}}}, "rollout_zero", true, 0},
      {json{{"p2p_update", {{"enabled", true}, {"magnet_uri", magnet}, {"rollout", 50.0}}}},
       "rollout_zero", true, 0},
      {json{{"p2p_update", {{"enabled", true}, {"magnet_uri", magnet}, {"rollout", 150}}}}, "",
       true, 100},
  };
  for (const auto& c : cases) {
    const auto config = parse_p2p_update(c.manifest);
    EXPECT_EQ(config.reason, c.reason) << c.manifest.dump();
    EXPECT_EQ(config.configured, c.configured);
    EXPECT_EQ(config.rollout, c.rollout);
  }
  // An empty block gets a webseed delay of 300.
  EXPECT_EQ(parse_p2p_update(json{{"p2p_update", json::object()}}).webseed_delay_seconds, 300);
}

// Only URLs of the form .../<number>/gui/index.html yield a number; zero, a value past int32 and
// trailing letters are refused.
TEST(VersionRules, WebuiPackageNumber) {
  struct {
    const char* url;
    bool ok;
    std::int32_t number;
  } cases[] = {
      {"https://h/pelmo/1234/gui/index.html", true, 1234},
      {"https://h/pelmo/web-vui/1234/webui.zip", false, 0},
      {"", false, 0},
      {"https://h/0/gui/index.html", false, 0},
      {"https://h/99999999999999999999/gui/index.html", false, 0},
      {"https://h/12a/gui/index.html", false, 0},
  };
  for (const auto& c : cases) {
    std::int32_t n = 0;
    EXPECT_EQ(webui_package_number(c.url, n), c.ok) << c.url;
    if (c.ok) {
      EXPECT_EQ(n, c.number);
    }
  }
  // pop_last_path_segment removes and returns the text after the last slash; with no slash it
  // returns the whole text and leaves it unchanged.
  std::string text = "a/b/c";
  EXPECT_EQ(pop_last_path_segment(text), "c");
  EXPECT_EQ(text, "a/b");
  std::string plain = "abc";
  EXPECT_EQ(pop_last_path_segment(plain), "abc");
  EXPECT_EQ(plain, "abc");
}

}  // namespace

}  // namespace pelmo::update
