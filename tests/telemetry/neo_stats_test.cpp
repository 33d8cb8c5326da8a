/*
 * Tests the neo scorers and neo_stats_calculator. The scorer tests feed neo_v4_scorer and
 * neo_v5_scorer fixed current and previous stats plus a previous score; they also check that
 * traffic terms are capped and that a missing coefficient leaves the output untouched. The
 * calculator fixture keeps all state in memory_settings and feeds torrent statuses through
 * walk_of. generate fills the seeding and torrent_seeding JSON objects and persists the reset
 * time, reset version, a daily snapshot and totals from removed torrents. Further tests cover
 * reset-version gating, malformed or impossible stored values, saturation at the int64 limit,
 * absent or failing score functions, and the ISO time helpers.
 */
#include <limits>
#include <map>

#include <gtest/gtest.h>

#include "telemetry/neo_scorer.hpp"
#include "telemetry/neo_stats_calculator.hpp"
#include "tests/support/memory_settings.hpp"
#include "tests/support/status_walk.hpp"

namespace pelmo::telemetry {

namespace {

// Arguments map in order to active seeding, seeding, seeding seconds, uploaded and downloaded
// bytes.
neo_torrent_stats stats(std::int64_t active, std::int64_t seeding, std::int64_t seconds,
                        std::int64_t up, std::int64_t down) {
  neo_torrent_stats s;
  s.active_seeding_torrents = active;
  s.seeding_torrents = seeding;
  s.seeding_seconds = seconds;
  s.uploaded_bytes = up;
  s.downloaded_bytes = down;
  return s;
}

// One scorer input with the score expected from v4 and from v5.
struct score_case {
  const char* name;
  neo_torrent_stats current;
  neo_torrent_stats previous;
  std::int64_t previous_score;
  std::int64_t v4;
  std::int64_t v5;
};

TEST(NeoScorer, Table) {
  const neo_torrent_stats same = stats(3, 4, 5000, 1000, 2000);
  // Unchanged stats keep the previous 57 under both scorers; a day (86400 s) of one seeding
  // torrent gives 47 under v4 and 70 under v5; 2.5e9 uploaded bytes give 32 under both; active
  // seeds falling from 10 drop a score of 5 to 0.
  const score_case cases[] = {
      {"unchanged", same, same, 57, 57, 57},
      {"one day seeding", stats(1, 1, 86400, 0, 0), stats(0, 0, 0, 0, 0), 0, 47, 70},
      {"upload", stats(0, 0, 0, 2500000000, 0), stats(0, 0, 0, 0, 0), 0, 32, 32},
      {"falling seeds", stats(0, 0, 0, 0, 0), stats(10, 0, 0, 0, 0), 5, 0, 0},
  };
  for (const auto& c : cases) {
    // Starts at -1 so a calculate that wrote nothing would show; the v5 call then overwrites the
    // v4 result.
    std::int64_t score = -1;
    EXPECT_EQ(neo_v4_scorer().calculate(c.current, c.previous, c.previous_score, score),
              neo_scorer::calculation::done);
    EXPECT_EQ(score, c.v4) << c.name;
    EXPECT_EQ(neo_v5_scorer().calculate(c.current, c.previous, c.previous_score, score),
              neo_scorer::calculation::done);
    EXPECT_EQ(score, c.v5) << c.name;
  }
}

TEST(NeoScorer, TrafficTermsAreBounded) {
  // 200 GB more uploaded adds 100 and no more; less uploaded than before adds 0.
  std::int64_t a = 0, b = 0, base = 0;
  const neo_torrent_stats prev = stats(0, 0, 0, 1000, 0);
  neo_v5_scorer().calculate(prev, prev, 0, base);
  // a adds 2e11 uploaded bytes over the previous 1000 and b adds 4e11; equal results show the
  // upload term has hit its cap. Downloads fall from 2e11 to 0 in both.
  neo_v5_scorer().calculate(stats(0, 0, 0, 200000001000, 0), stats(0, 0, 0, 1000, 200000001000), 0,
                            a);
  neo_v5_scorer().calculate(stats(0, 0, 0, 400000001000, 0), stats(0, 0, 0, 1000, 200000001000), 0,
                            b);
  EXPECT_EQ(a, b);
  std::int64_t less = 0;
  // Upload falls from 5e9 to 0, and the score stays at 0 rather than going negative.
  neo_v5_scorer().calculate(stats(0, 0, 0, 0, 0), stats(0, 0, 0, 5000000000, 0), 0, less);
  EXPECT_EQ(less, 0);
}

TEST(NeoScorer, MissingCoefficientFails) {
  neo_v5_scorer scorer;
  // Removing one coefficient from the set makes score() still return true, with score 0 and both
  // ids "v5", while calculate() reports coefficient_missing without writing its output.
  scorer.value_set().erase("ccurasl");
  neo_score_context previous{5, "", ""};
  neo_score_context result{0, "", ""};
  EXPECT_TRUE(scorer.score(stats(1, 1, 1, 1, 1), stats(0, 0, 0, 0, 0), previous, result));
  EXPECT_EQ(result.score, 0);
  EXPECT_EQ(result.algorithm_id, "v5");
  EXPECT_EQ(result.coefficient_set_id, "v5");
  std::int64_t untouched = 7;
  EXPECT_EQ(scorer.calculate(stats(1, 1, 1, 1, 1), stats(0, 0, 0, 0, 0), 5, untouched),
            neo_scorer::calculation::coefficient_missing);
  EXPECT_EQ(untouched, 7);
}

using loopback::memory_settings;

// Packed client version of 1.6.0.6605 (1 << 25, 6 << 21, then build 6605), the same number the
// payload tests check.
constexpr std::int32_t own_version = 46143949;
// Fixed start time in Unix seconds; later runs add offsets to it.
constexpr std::int64_t t0 = 1700000000;

lt::torrent_status torrent(bool finished, bool paused, std::int64_t up, std::int64_t seconds) {
  lt::torrent_status s;
  s.is_finished = finished;
  // Finished torrents are marked seeding, others downloading; up becomes the all-time upload and
  // seconds the finished duration.
  s.state = finished ? lt::torrent_status::seeding : lt::torrent_status::downloading;
  if (paused) s.flags |= lt::torrent_flags::paused;
  s.all_time_upload = up;
  s.finished_duration = std::chrono::seconds(seconds);
  return s;
}

class NeoStatsCalculator : public ::testing::Test {
 protected:
  NeoStatsCalculator() : calculator(settings, own_version) {
    // Stored reset versions below 38273024 force a reset, while equal ones are kept; own_version
    // is above it.
    calculator.set_required_reset_version(38273024);
    calculator.set_score_function(score_with_v5);
  }
  calculate_score_result run(std::int64_t now,
                             const std::vector<lt::torrent_status>& torrents = {}) {
    // Clears both outputs so each check sees only the fields from this generate call.
    seeding = nlohmann::json::object();
    torrent_seeding = nlohmann::json::object();
    return calculator.generate(walk_of(torrents), now, seeding, torrent_seeding);
  }
  memory_settings settings;
  neo_stats_calculator calculator;
  nlohmann::json seeding;
  nlohmann::json torrent_seeding;
};

TEST_F(NeoStatsCalculator, FirstRunResets) {
  // With empty settings, the first run resets at t0, reports score 0 with v5, and has no earlier
  // snapshot, so prvts is "not-a-date-time".
  ASSERT_EQ(run(t0), calculate_score_result::success);
  EXPECT_EQ(settings.strs["reset_ts"], iso_time_text(t0));
  EXPECT_EQ(settings.ints["reset_version"], own_version);
  EXPECT_EQ(seeding["lifetime_segment_duration"], 0);
  EXPECT_EQ(seeding["rstver"], own_version);
  EXPECT_EQ(seeding["curts"], iso_time_text(t0));
  EXPECT_EQ(seeding["curscr"], 0);
  EXPECT_EQ(seeding["cursalgid"], "v5");
  EXPECT_EQ(seeding["prvast"], 0);
  EXPECT_EQ(seeding["prvts"], "not-a-date-time");
  EXPECT_EQ(torrent_seeding["active_seeding_torrents"], 0);
  // The first calculation moves the snapshot (there was none).
  EXPECT_EQ(settings.strs["prev_stats_timestamp"], iso_time_text(t0));
}

TEST_F(NeoStatsCalculator, ResetVersionTable) {
  struct {
    std::int64_t stored;
    bool resets;
  } cases[] = {{38273023, true}, {38273024, false}};
  for (const auto& c : cases) {
    memory_settings store;
    store.strs["reset_ts"] = "2020-01-02T03:04:05";
    store.ints["reset_version"] = c.stored;
    store.ints["deleted_torrents_total_upload"] = 77;
    neo_stats_calculator calc(store, own_version);
    calc.set_required_reset_version(38273024);
    calc.set_score_function(score_with_v5);
    nlohmann::json a, b;
    ASSERT_EQ(calc.generate({}, t0, a, b), calculate_score_result::success);
    EXPECT_EQ(a["rstts"], c.resets ? iso_time_text(t0) : "2020-01-02T03:04:05");
    EXPECT_EQ(a["curttu"], c.resets ? 0 : 77);
  }
}

TEST_F(NeoStatsCalculator, MalformedStoredTimeCountsAsUnset) {
  // "yesterday" does not parse, so it counts as no reset time and a new one is written at t0.
  settings.strs["reset_ts"] = "yesterday";
  settings.ints["reset_version"] = own_version;
  ASSERT_EQ(run(t0), calculate_score_result::success);
  EXPECT_EQ(settings.strs["reset_ts"], iso_time_text(t0));
}

TEST_F(NeoStatsCalculator, SnapshotRollsOverOncePerDay) {
  // Trace: the run at t0 stores a snapshot with upload 100. At t0+30 the snapshot and its time are
  // unchanged. At t0+86400 the report still uses 100, then the snapshot moves to 300, which
  // export_stats returns for both fields along with the new time.
  ASSERT_EQ(run(t0, {torrent(true, false, 100, 10)}), calculate_score_result::success);
  ASSERT_EQ(run(t0 + 30, {torrent(true, false, 200, 40)}), calculate_score_result::success);
  EXPECT_EQ(seeding["prvttu"], 100);
  EXPECT_EQ(settings.strs["prev_stats_timestamp"], iso_time_text(t0));
  ASSERT_EQ(run(t0 + 24 * 3600, {torrent(true, false, 300, 50)}), calculate_score_result::success);
  EXPECT_EQ(seeding["prvttu"], 100);
  EXPECT_EQ(settings.ints["prev_deleted_torrents_total_upload"], 300);
  EXPECT_EQ(settings.strs["prev_stats_timestamp"], iso_time_text(t0 + 24 * 3600));
  nlohmann::json exported = nlohmann::json::object();
  EXPECT_EQ(calculator.export_stats(exported), iso_time_text(t0 + 24 * 3600));
  EXPECT_EQ(exported["prvttu"], 300);
  EXPECT_EQ(exported["curttu"], 300);
}

TEST_F(NeoStatsCalculator, RemovalsCountInLaterReports) {
  // A removal adds the torrent to the stored counts and upload total and stamps stats_timestamp
  // with the given time.
  calculator.on_torrent_removed(torrent(true, false, 1000, 60), t0);
  EXPECT_EQ(settings.ints["count_seeding_torrents"], 1);
  EXPECT_EQ(settings.ints["count_deleted_torrents"], 1);
  EXPECT_EQ(settings.ints["deleted_torrents_total_upload"], 1000);
  EXPECT_EQ(settings.strs["stats_timestamp"], iso_time_text(t0));
  ASSERT_EQ(run(t0 + 90, {torrent(true, true, 5, 1)}), calculate_score_result::success);
  // 1000 from the removed torrent plus 5 from the live one; the count of 2 includes both, while
  // neither is active.
  EXPECT_EQ(seeding["curttu"], 1005);
  EXPECT_EQ(seeding["curcst"], 2);
  EXPECT_EQ(seeding["curast"], 0);  // paused and removed ones are not active
  // 90 seconds from t0, when the first removal set the reset time, to this run.
  EXPECT_EQ(seeding["lifetime_segment_duration"], 90);
}

// Stored totals that no measurement can give (a hand-edited file, or garbage a
// fault once added) are repaired as a reset when they are loaded; possible ones
// are kept.
TEST_F(NeoStatsCalculator, ImpossibleStoredTotalsAreResetAtLoad) {
  // Baseline: 1 seeding of 2 deleted torrents with 600 s. Kept values plus this removal give 3
  // torrents and 660 s. Negative, absurdly large, or more seeding than torrents trigger a reset,
  // leaving only this removal: 1 torrent and 60 s.
  const struct {
    const char* key;
    std::int64_t value;
    bool kept;
  } cases[] = {
      {"count_seeding_torrents", 1, true},
      {"total_deleted_seeding_torrents_time", 140290886137952, false},  // 4 million years
      {"total_deleted_seeding_torrents_time", -1, false},
      {"count_seeding_torrents", 3, false},  // more seeding than torrents
      {"deleted_torrents_total_upload", std::numeric_limits<std::int64_t>::max(), false},
      {"prev_deleted_torrents_total_download", std::numeric_limits<std::int64_t>::min(), false},
      {"prev_count_deleted_torrents", -5, false},
  };
  for (const auto& c : cases) {
    loopback::memory_settings stored;
    stored.strs["reset_ts"] = "2020-01-02T03:04:05";
    stored.ints["reset_version"] = own_version;
    stored.ints["count_seeding_torrents"] = 1;
    stored.ints["count_deleted_torrents"] = 2;
    stored.ints["total_deleted_seeding_torrents_time"] = 600;
    stored.ints[c.key] = c.value;
    neo_stats_calculator fresh(stored, own_version);
    fresh.on_torrent_removed(torrent(true, false, 10, 60), t0);
    EXPECT_EQ(stored.strs["reset_ts"], c.kept ? "2020-01-02T03:04:05" : iso_time_text(t0)) << c.key;
    EXPECT_EQ(stored.ints["count_deleted_torrents"], c.kept ? 3 : 1) << c.key;
    EXPECT_EQ(stored.ints["total_deleted_seeding_torrents_time"], c.kept ? 660 : 60) << c.key;
    // Upload is 10 in every case: unset counts as 0 when kept, and the reset clears any bad value.
    EXPECT_EQ(stored.ints["deleted_torrents_total_upload"], 10) << c.key;
  }
}

// Sums of measured values stop at the end of the range instead of overflowing.
TEST_F(NeoStatsCalculator, HugeMeasuredValuesSaturate) {
  constexpr std::int64_t top = std::numeric_limits<std::int64_t>::max();
  // Two removals of maximal upload stay at the int64 maximum, and so does the report after adding
  // a live maximal torrent.
  calculator.on_torrent_removed(torrent(true, false, top, 60), t0);
  calculator.on_torrent_removed(torrent(true, false, top, 60), t0);
  EXPECT_EQ(settings.ints["deleted_torrents_total_upload"], top);
  ASSERT_EQ(run(t0 + 60, {torrent(true, false, top, top)}), calculate_score_result::success);
  EXPECT_EQ(seeding["curttu"], top);
}

TEST_F(NeoStatsCalculator, FailingOrMissingScoreChangesNothing) {
  neo_stats_calculator bare(settings, own_version);
  nlohmann::json a = nlohmann::json::object(), b = nlohmann::json::object();
  // Without a score function nothing is written to the outputs.
  EXPECT_EQ(bare.generate({}, t0, a, b), calculate_score_result::no_score_function);
  EXPECT_TRUE(a.empty());
  calculator.set_score_function([](const auto&, const auto&, const auto&, auto&) {
    return calculate_score_result::scorer_failed;
  });
  EXPECT_EQ(run(t0), calculate_score_result::scorer_failed);
  nlohmann::json exported = nlohmann::json::object();
  // After a failing scorer no snapshot was stored, so export_stats returns the unset-time text.
  EXPECT_EQ(calculator.export_stats(exported), "not-a-date-time");
}

TEST(IsoTime, RoundTripAndMalformed) {
  // Times are written as YYYY-MM-DDTHH:MM:SS; parsing rejects empty text, month 13, a space
  // separator and non-digits.
  EXPECT_EQ(iso_time_text(0), "1970-01-01T00:00:00");
  EXPECT_EQ(parse_iso_time(iso_time_text(t0)), t0);
  for (const char* bad :
       {"", "not-a-date-time", "2020-13-01T00:00:00", "2020-01-01 00:00:00", "20x0-01-01T00:00:00"})
    EXPECT_FALSE(parse_iso_time(bad).has_value()) << bad;
}

}  // namespace

}  // namespace pelmo::telemetry
