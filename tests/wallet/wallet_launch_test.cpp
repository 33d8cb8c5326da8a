/*
 * Table tests of the helpers that decide whether and how the wallet is launched: region blocking,
 * whether a launch request proceeds, sample selection by bucket, the argument list by log level,
 * and the helper's path.
 */
#include "wallet/wallet_launch.hpp"

#include <gtest/gtest.h>

#include "wallet/wallet_launcher.hpp"

namespace pelmo::wallet {

namespace {

// Only exact lowercase codes match. One quote mark is stripped at each end, so "\"kp\"" is
// blocked, while doubled quotes, "KP", "kpx" and the empty string are not.
TEST(WalletLaunch, RegionsWhereTheWalletNeverRuns) {
  struct {
    const char* geo;
    bool blocked;
  } const cases[] = {
      {"ir", true},     {"kp", true},   {"sy", true},   {"cu", true},
      {"\"kp\"", true}, {"\"kp", true}, {"kp\"", true}, {"KP", false},
      {"", false},      {"de", false},  {"kpx", false}, {"\"\"kp\"\"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pelmo::wallet::wallet_region_blocked(c.geo), c.blocked) << c.geo;
}

// A prevented request is always skipped. Otherwise only idle goes ahead, thread_exiting asks first
// to join the exiting thread, and every other state skips.
TEST(WalletLaunch, ARequestGoesAheadOnlyWhenNoLaunchIsUnderWay) {
  using state = wallet_launch_state;
  using step = wallet_launch_step;
  struct {
    bool prevented;
    state current;
    step next;
  } const cases[] = {
      {false, state::idle, step::go},
      {false, state::preparing, step::skip},
      {false, state::thread_started, step::skip},
      {false, state::thread_running, step::skip},
      {false, state::thread_exiting, step::join_exiting},
      {true, state::idle, step::skip},
      {true, state::preparing, step::skip},
      {true, state::thread_started, step::skip},
      {true, state::thread_running, step::skip},
      {true, state::thread_exiting, step::skip},
  };
  for (const auto& c : cases)
    EXPECT_EQ(next_wallet_launch_step(c.prevented, c.current), c.next)
        << c.prevented << " " << static_cast<int>(c.current);
}

// The wallet runs when bucket is below percent and enabled is nonzero: with percent 38, bucket 37
// runs, and with percent 37 it does not. Buckets are valid from 0 to 99 and percents from 0 to
// 100. Fifty draws check that draw_wallet_bucket stays in range.
TEST(WalletLaunch, BucketPercentAndSwitch) {
  struct {
    int bucket, percent;
    std::int64_t enabled;
    bool runs;
  } const cases[] = {
      {37, 38, 1, true}, {37, 37, 1, false}, {0, 100, 1, true},  {99, 100, 1, true},
      {0, 0, 1, false},  {37, 38, 0, false}, {37, 38, -5, true}, {0, 1, 1, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pelmo::wallet::wallet_selected(c.bucket, c.percent, c.enabled), c.runs)
        << c.bucket << " " << c.percent << " " << c.enabled;
  for (int b : {-1, 100, 150}) EXPECT_FALSE(pelmo::wallet::valid_wallet_bucket(b));
  for (int b : {0, 99}) EXPECT_TRUE(pelmo::wallet::valid_wallet_bucket(b));
  for (int p : {-1, 101, 150}) EXPECT_FALSE(pelmo::wallet::valid_sample_percent(p));
  for (int p : {0, 100}) EXPECT_TRUE(pelmo::wallet::valid_sample_percent(p));
  for (int i = 0; i < 50; ++i)
    EXPECT_TRUE(pelmo::wallet::valid_wallet_bucket(pelmo::wallet::draw_wallet_bucket()));
}

TEST(WalletLaunch, ArgumentsFollowTheLogLevel) {
  const std::vector<std::string> quiet = {"--", "kav_ri/1.6.0.6605", "voze/dev-1"};
  std::vector<std::string> chatty = quiet;
  chatty.insert(chatty.begin(), "--log-qz-connection");
  // Levels 0 to 2 put "--log-qz-connection" first, and levels 3 and 4 leave it out. The second
  // argument shows up in the list as "voze/dev-1".
  for (int level : {0, 1, 2}) EXPECT_EQ(pelmo::wallet::wallet_arguments(level, "dev-1"), chatty);
  for (int level : {3, 4}) EXPECT_EQ(pelmo::wallet::wallet_arguments(level, "dev-1"), quiet);
}

TEST(WalletLaunch, TheHelperPathIsAbsolute) {
  // A relative base such as "." gives an absolute path. "/helper/helper" is 14 characters, hence
  // the substr. An absolute base is joined as it is.
  const std::string path = pelmo::wallet::wallet_helper_path(".");
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.front(), '/');
  EXPECT_EQ(path.substr(path.size() - 14), "/helper/helper");
  EXPECT_EQ(pelmo::wallet::wallet_helper_path("/opt/pelmo"), "/opt/pelmo/helper/helper");
}

}  // namespace

}  // namespace pelmo::wallet
