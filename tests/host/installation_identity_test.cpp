/*
 * Tests how decide_analytics_sampling turns the store's bucket and sample-percent keys into a send
 * decision. Each case starts from a fresh store, seeds the keys it names and calls the decision
 * once. It then reads back what was written: the kept fine bucket, the normalized fine percent and
 * two text keys.
 */
#include "host/installation_identity.hpp"

#include <gtest/gtest.h>

#include "storage/general_store.hpp"
#include "tests/support/loopback_swarm.hpp"

namespace pelmo::host {

namespace {

// A new temp folder per fixture, so no row sees another row's keys.
struct store_fixture {
  loopback::temp_folder dir{"pelmo-identity"};
  pelmo::storage::general_store store{nullptr, dir.file("store.dat")};
};

}  // namespace

TEST(AnalyticsSampling, BucketAndDecisionTable) {
  struct row {
    int legacy_bucket;  // -1: none stored
    int percent_fine;   // -1: none stored
    bool forced;
    int bucket_low, bucket_high;
    int expect_percent_fine;
    const char* expect_percent_text;
  } rows[] = {
      {-1, -1, false, 0, 9999, 100, "1"},  {7, -1, false, 700, 799, 100, "1"},
      {100, -1, false, 0, 9999, 100, "1"}, {-1, 10000, false, 0, 9999, 10000, "100"},
      {-1, 0, false, 0, 9999, 0, "0"},     {-1, 0, true, 0, 9999, 0, "0"},
      {-1, 250, false, 0, 9999, 250, "2"}, {-1, 10001, false, 0, 9999, 100, "1"},
  };
  // A legacy bucket of 7 must become a fine bucket in 700..799, while 100 falls back to a draw
  // over 0..9999. A fine percent of 10001 reverts to 100, and 250 reads back as the text "2".
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << "legacy " << r.legacy_bucket << " percent " << r.percent_fine
                                    << " forced " << r.forced);
    store_fixture f;
    if (r.legacy_bucket >= 0) f.store.put_int("analytics_bucket", r.legacy_bucket);
    if (r.percent_fine >= 0) f.store.put_int("/ga/sample_percent_fine", r.percent_fine);

    bool send = decide_analytics_sampling(f.store, r.forced);

    int bucket = f.store.get_int("analytics_bucket_fine", -1);
    EXPECT_GE(bucket, r.bucket_low);
    EXPECT_LE(bucket, r.bucket_high);
    EXPECT_EQ(f.store.get_int("/ga/sample_percent_fine", -1), r.expect_percent_fine);
    // A forced call always sends; otherwise sending needs the bucket below the fine percent, so a
    // percent of 0 sends only when forced.
    EXPECT_EQ(send, r.forced || bucket < r.expect_percent_fine);
    EXPECT_EQ(f.store.get("/store/send_analytics", ""), send ? "true" : "false");
    EXPECT_EQ(f.store.get("/store/ga/sample_percent", ""), r.expect_percent_text);
  }
}

TEST(AnalyticsSampling, KeptBucketIsNotRedrawn) {
  store_fixture f;
  f.store.put_int("analytics_bucket_fine", 42);
  EXPECT_TRUE(decide_analytics_sampling(f.store, false));  // 42 < 100
  EXPECT_EQ(f.store.get_int("analytics_bucket_fine", -1), 42);
}

TEST(AnalyticsSampling, FineSamplePercentDefaultsToAll) {
  store_fixture f;
  EXPECT_EQ(fine_sample_percent(f.store), 100);
  decide_analytics_sampling(f.store, false);
  EXPECT_EQ(fine_sample_percent(f.store), 1);
}

}  // namespace pelmo::host
