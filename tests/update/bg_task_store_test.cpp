// The background update's records as the settings hold them: what a load reads
// from the stored keys (missing and garbled ones included) and what the save of
// that record writes back; the task store's state and saves.
#include "update/bg_task_store.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "tests/support/memory_settings.hpp"

namespace pelmo::update {

namespace {

using text_keys = std::map<std::string, std::string>;
using int_keys = std::map<std::string, std::int64_t>;

// A record with every text key filled in and the state "seeding". It is used as the base for most
// cases.
const text_keys full_texts = {
    {"bg_task_version", "1.6.0.6606"},  {"bg_task_info_hash", std::string(40, 'a')},
    {"bg_task_magnet", "magnet:?xt=x"}, {"bg_task_save_path", "/data/updates/1.6.0.6606"},
    {"bg_task_expected_file", "x.exe"}, {"bg_task_state", "seeding"},
};
// The integer keys that go with full_texts. A webseed delay of -1 is kept as it is when the record
// is loaded and saved again.
const int_keys full_ints = {
    {"bg_task_webseed_delay_seconds", -1},
    {"bg_task_seed_started_at", 1700000000},
    {"bg_task_rollout", 40},
    {"bg_task_debug_show_in_ui", 1},
};
// What a default record writes back: every text key empty. The check at the end of the first test
// shows this.
const text_keys cleared_texts = {
    {"bg_task_version", ""},   {"bg_task_info_hash", ""},     {"bg_task_magnet", ""},
    {"bg_task_save_path", ""}, {"bg_task_expected_file", ""}, {"bg_task_state", ""},
};
// The integers of a default record: a webseed delay of 300 and 0 for the others.
const int_keys cleared_ints = {
    {"bg_task_webseed_delay_seconds", 300},
    {"bg_task_seed_started_at", 0},
    {"bg_task_rollout", 0},
    {"bg_task_debug_show_in_ui", 0},
};

// Returns a copy of the map with one key set. Nesting two calls sets two keys.
template <typename Map>
Map with_key(Map map, const std::string& key, typename Map::mapped_type value) {
  map[key] = std::move(value);
  return map;
}

// For each case the keys are stored, loaded into a record and saved into fresh settings. A missing
// expected file reads as "pelmo_installer.exe". An unknown state such as "paused" reads as none
// and saves as "". A flag of 7 saves as 1. 2^40 saves as 2147483647 and -2^40 as -2147483648.
TEST(BgTaskRecord, LoadThenSaveWritesTheSameKeys) {
  struct {
    const char* name;
    text_keys texts;
    int_keys ints;
    text_keys saved_texts;
    int_keys saved_ints;
    bg_task_state state;
  } cases[] = {
      {"every key", full_texts, full_ints, full_texts, full_ints, bg_task_state::seeding},
      {"a cleared record", cleared_texts, cleared_ints, cleared_texts, cleared_ints,
       bg_task_state::none},
      {"no key at all",
       {},
       {},
       with_key(cleared_texts, "bg_task_expected_file", "pelmo_installer.exe"),
       cleared_ints,
       bg_task_state::none},
      {"an unknown state", with_key(full_texts, "bg_task_state", "paused"), full_ints,
       with_key(full_texts, "bg_task_state", ""), full_ints, bg_task_state::none},
      {"each state", with_key(full_texts, "bg_task_state", "verifying"), full_ints,
       with_key(full_texts, "bg_task_state", "verifying"), full_ints, bg_task_state::verifying},
      {"failed", with_key(full_texts, "bg_task_state", "failed"), full_ints,
       with_key(full_texts, "bg_task_state", "failed"), full_ints, bg_task_state::failed},
      {"a flag other than 0 or 1", full_texts, with_key(full_ints, "bg_task_debug_show_in_ui", 7),
       full_texts, full_ints, bg_task_state::seeding},
      {"numbers out of range", full_texts,
       with_key(with_key(full_ints, "bg_task_webseed_delay_seconds", std::int64_t(1) << 40),
                "bg_task_rollout", -(std::int64_t(1) << 40)),
       full_texts,
       with_key(with_key(full_ints, "bg_task_webseed_delay_seconds", 2147483647), "bg_task_rollout",
                -2147483648LL),
       bg_task_state::seeding},
  };
  for (const auto& c : cases) {
    loopback::memory_settings stored;
    stored.strs = c.texts;
    stored.ints = c.ints;
    const bg_task_record record = bg_task_record::load(stored);
    EXPECT_EQ(record.state, c.state) << c.name;
    // The save goes into empty settings, so the comparison sees only the keys that save writes.
    loopback::memory_settings saved;
    record.save(saved);
    EXPECT_EQ(saved.strs, c.saved_texts) << c.name;
    EXPECT_EQ(saved.ints, c.saved_ints) << c.name;
  }
  // The record a clear leaves is the default one.
  loopback::memory_settings saved;
  // A default-built record saves exactly the cleared keys, which is the record a clear leaves
  // behind.
  bg_task_record{}.save(saved);
  EXPECT_EQ(saved.strs, cleared_texts);
  EXPECT_EQ(saved.ints, cleared_ints);
}

// A stored pending install loads with its fields and saves back the same four keys unchanged.
TEST(BgTaskRecord, PendingInstallRoundTrip) {
  const text_keys texts = {{"bg_install_pending_source", "bg"},
                           {"bg_install_pending_version", "1.6.0.6606"},
                           {"bg_install_pending_info_hash", std::string(40, 'b')}};
  const int_keys ints = {{"bg_install_pending_started_at", 1700000000}};
  loopback::memory_settings stored;
  stored.strs = texts;
  stored.ints = ints;
  const bg_install_pending pending = bg_install_pending::load(stored);
  EXPECT_EQ(pending.source, "bg");
  EXPECT_EQ(pending.started_at, 1700000000);
  loopback::memory_settings saved;
  pending.save(saved);
  EXPECT_EQ(saved.strs, texts);
  EXPECT_EQ(saved.ints, ints);
  // Nothing stored reads as nothing pending, and saving that empties the keys.
  loopback::memory_settings empty;
  // Loading from empty settings and then saving still writes every key: the texts as "" and the
  // start time as 0.
  bg_install_pending::load(loopback::memory_settings{}).save(empty);
  EXPECT_EQ(empty.strs, (text_keys{{"bg_install_pending_source", ""},
                                   {"bg_install_pending_version", ""},
                                   {"bg_install_pending_info_hash", ""}}));
  EXPECT_EQ(empty.ints, (int_keys{{"bg_install_pending_started_at", 0}}));
}

// Each row names a state, an event and the resulting state. nullopt means the event is refused
// from that state. For example, task_added restarts even a seeding task as downloading, but staged
// is accepted only while verifying.
TEST(BgTaskStore, TheStateMovesByItsEvents) {
  using s = bg_task_state;
  using e = bg_task_event;
  struct row {
    bg_task_state from;
    bg_task_event event;
    std::optional<bg_task_state> to;
  };
  const row rows[] = {
      {s::none, e::task_added, s::downloading},
      {s::seeding, e::task_added, s::downloading},
      {s::downloading, e::metadata_received, s::downloading},
      {s::ready, e::metadata_received, s::downloading},
      {s::downloading, e::not_newer, s::seeding},
      {s::ready, e::not_newer, std::nullopt},
      {s::seeding, e::not_newer, std::nullopt},
      {s::downloading, e::download_finished, s::verifying},
      {s::none, e::download_finished, s::verifying},
      {s::ready, e::download_finished, std::nullopt},
      {s::seeding, e::download_finished, std::nullopt},
      {s::ready, e::recovery_needed, s::verifying},
      {s::verifying, e::recovery_needed, std::nullopt},
      {s::seeding, e::recovery_needed, std::nullopt},
      {s::verifying, e::staged, s::ready},
      {s::downloading, e::staged, std::nullopt},
      {s::none, e::staged, std::nullopt},
      {s::downloading, e::failed, s::failed},
      {s::ready, e::failed, s::failed},
      {s::failed, e::cleared, s::none},
      {s::seeding, e::cleared, s::none},
  };
  // On a mismatch, the state and event are printed as integers so the failing row can be found.
  for (const row& r : rows)
    EXPECT_EQ(next_bg_task_state(r.from, r.event), r.to)
        << static_cast<int>(r.from) << " " << static_cast<int>(r.event);
}

// Every change is saved at once; a move the state does not allow changes nothing,
// and a change of the other fields leaves the state alone.
TEST(BgTaskStore, SavesEachChangeAndRefusesMovesTheStateDoesNotAllow) {
  loopback::memory_settings settings;
  bg_task_store store(settings);
  store.load();
  bg_task_record task;
  task.version = "1.6.0.6606";
  task.info_hash = std::string(40, 'a');
  task.state = bg_task_state::seeding;
  // begin applies task_added, so a task handed in as seeding is stored as downloading and saved at
  // once.
  store.begin(task);
  EXPECT_EQ(store.get().state, bg_task_state::downloading);
  EXPECT_EQ(settings.strs["bg_task_state"], "downloading");
  EXPECT_EQ(settings.strs["bg_task_version"], "1.6.0.6606");

  // staged is refused while downloading. move returns false and does not run the callback, so
  // rollout stays 0 and nothing is saved.
  EXPECT_FALSE(store.move(bg_task_event::staged, [](bg_task_record& r) { r.rollout = 7; }));
  EXPECT_EQ(store.get().rollout, 0);
  EXPECT_EQ(settings.strs["bg_task_state"], "downloading");

  // change saves the other fields, such as rollout 3, but the state set inside the callback is
  // dropped.
  store.change([](bg_task_record& r) {
    r.state = bg_task_state::ready;
    r.rollout = 3;
  });
  EXPECT_EQ(store.get().state, bg_task_state::downloading);
  EXPECT_EQ(settings.ints["bg_task_rollout"], 3);

  // download_finished is allowed from downloading, so the state becomes verifying. is() checks
  // version, info-hash and state together.
  EXPECT_TRUE(store.move(bg_task_event::download_finished));
  EXPECT_TRUE(store.is("1.6.0.6606", std::string(40, 'a'), bg_task_state::verifying));
  EXPECT_EQ(settings.strs["bg_task_state"], "verifying");

  // clear goes back to the default record and saves it, so the stored texts become empty.
  store.clear();
  EXPECT_TRUE(store.get().version.empty());
  EXPECT_EQ(settings.strs["bg_task_state"], "");
  EXPECT_EQ(settings.strs["bg_task_version"], "");
}

}  // namespace

}  // namespace pelmo::update
