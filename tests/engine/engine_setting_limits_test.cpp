// The values the engine may be given: enumerated settings, counts, rates, ports,
// threads and texts, and the pass that takes the rest out of a settings pack.
#include "engine/engine_setting_limits.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/alert_mask.hpp"

namespace pelmo::engine {

namespace {

using sp = lt::settings_pack;

// Every default integer and string setting must pass the checks, so a pack built from defaults
// loses nothing when filtered.
TEST(EngineSettingLimits, EveryDefaultValueIsAllowed) {
  const sp defaults = lt::default_settings();
  for (int i = 0; i < sp::num_int_settings; ++i) {
    const int index = sp::int_type_base + i;
    // The engine's own mask (errors only) is narrower than what the host needs.
    if (index == sp::alert_mask) continue;
    EXPECT_TRUE(engine_int_allowed(index, defaults.get_int(index))) << lt::name_for_setting(index);
  }
  // Raw indices from 0 up to num_string_settings are used as the string setting indices.
  for (int index = 0; index < sp::num_string_settings; ++index)
    EXPECT_TRUE(engine_text_allowed(index, defaults.get_str(index))) << lt::name_for_setting(index);
}

// Levels 0 and 1 give every category, including the engine log categories. From level 2 up the
// mask is subscribed_alert_categories, which shares no bits with the log categories. Every level's
// mask must itself pass the alert_mask check.
TEST(EngineSettingLimits, HostAlertMaskKeepsEngineLogLinesForDebugLevels) {
  const lt::alert_category_t logs = engine_log_alert_categories;
  for (int level = 0; level <= 6; ++level) {
    const lt::alert_category_t mask = host_alert_mask(level);
    EXPECT_EQ(mask, level <= 1 ? lt::alert_category_t(lt::alert_category::all)
                               : subscribed_alert_categories)
        << level;
    EXPECT_EQ(mask & logs, level <= 1 ? logs : lt::alert_category_t{}) << level;
    // Passing through uint32 turns a mask with its top bit set into the negative int the pack
    // stores.
    EXPECT_TRUE(
        engine_int_allowed(sp::alert_mask, static_cast<int>(static_cast<std::uint32_t>(mask))))
        << level;
  }
}

TEST(EngineSettingLimits, IntegerValuesPerKind) {
  // Each row lists values accepted and refused for one setting. Values are 64-bit so that numbers
  // beyond int, such as INT_MAX + 1, can be tried. Gaps matter: choking_algorithm takes 0 and 2
  // but not 1, and the disk io modes take 0, 2 and 3 but not 1.
  struct {
    int index;
    std::vector<std::int64_t> allowed;
    std::vector<std::int64_t> refused;
  } cases[] = {
      {sp::proxy_type, {0, 1, 2, 3, 4, 5}, {-1, 6, 7, 255, INT_MAX, INT_MIN}},
      {sp::choking_algorithm, {0, 2}, {-1, 1, 3, 4}},
      {sp::seed_choking_algorithm, {0, 1, 2}, {-1, 3}},
      {sp::mixed_mode_algorithm, {0, 1}, {-1, 2}},
      {sp::out_enc_policy, {0, 1, 2}, {-1, 3}},
      {sp::in_enc_policy, {0, 1, 2}, {-1, 3}},
      {sp::allowed_enc_level, {1, 2, 3}, {0, 4}},
      {sp::disk_io_write_mode, {0, 2, 3}, {-1, 1, 4}},
      {sp::disk_io_read_mode, {0, 2, 3}, {-1, 1, 4}},
      {sp::disk_write_mode, {0, 1, 2}, {-1, 3}},
      {sp::suggest_mode, {0, 1}, {-1, 2}},
      // Counts where -1 means no limit, and counts that must not go negative.
      {sp::active_downloads, {-1, 0, 5, INT_MAX}, {-2, INT_MIN}},
      {sp::active_limit, {-1, 500}, {-7}},
      {sp::connections_limit, {-1, 200}, {-2}},
      {sp::connection_speed, {0, 30, INT_MAX}, {-1}},
      {sp::max_peerlist_size, {0, 3000}, {-1}},
      // Rates: 0 is unlimited.
      {sp::upload_rate_limit, {0, 51200, INT_MAX}, {-1, std::int64_t{INT_MAX} + 1}},
      {sp::download_rate_limit, {0, 1024}, {-1024}},
      // Ports, threads, periods and queues.
      {sp::proxy_port, {0, 8080, 65535}, {-1, 65536}},
      {sp::peer_dscp, {0, 4, 255}, {-1, 256}},
      {sp::aio_threads, {1, 64}, {0, 65, 100000}},
      {sp::hashing_threads, {0, 1, 64}, {-1, 65}},
      {sp::tick_interval, {1, 500}, {0, -1, 60001}},
      {sp::unchoke_interval, {1, 15}, {0}},
      {sp::alert_queue_size, {1, 2000}, {0, 10000001}},
      // The host's masks: a narrower one would stop the saves.
      {sp::alert_mask,
       {-1, static_cast<int>(static_cast<std::uint32_t>(host_alert_mask(2))),
        static_cast<int>(static_cast<std::uint32_t>(host_alert_mask(1)))},
       {0, 1, INT_MIN, INT_MAX, std::int64_t{INT_MAX} + 1,
        static_cast<int>(static_cast<std::uint32_t>(~lt::alert_category::peer_log))}},
  };
  for (const auto& c : cases) {
    for (std::int64_t v : c.allowed)
      EXPECT_TRUE(engine_int_allowed(c.index, v)) << lt::name_for_setting(c.index) << " " << v;
    for (std::int64_t v : c.refused)
      EXPECT_FALSE(engine_int_allowed(c.index, v)) << lt::name_for_setting(c.index) << " " << v;
  }
  // Indices that are not integer settings.
  EXPECT_FALSE(engine_int_allowed(sp::proxy_hostname, 0));
  EXPECT_FALSE(engine_int_allowed(sp::enable_dht, 0));
  EXPECT_FALSE(engine_int_allowed(sp::int_type_base + sp::num_int_settings, 0));
}

// Engine text must be valid UTF-8 with no control character (NUL, CR, LF, tab, ESC, DEL) and at
// most max_engine_text_length bytes. A cut-off sequence like "\xc3" fails, while U+0085 written as
// two bytes passes.
TEST(EngineSettingLimits, TextValues) {
  struct {
    std::string text;
    bool allowed;
  } cases[] = {
      {"", true},
      {"0.0.0.0:6881,[::]:6881", true},
      {"caf\xc3\xa9", true},
      {"bad\xff", false},
      {"cut\xc3", false},
      {std::string("nul\0inside", 10), false},
      {"ua\rX-Injected: 0", false},
      {"ua\nX", false},
      {"a\tb", false},
      {"esc\x1b", false},
      {"del\x7f", false},
      {"~ and U+0085 \xc2\x85 stay", true},
      {std::string(max_engine_text_length, 'a'), true},
      {std::string(max_engine_text_length + 1, 'a'), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(engine_text_allowed(sp::proxy_hostname, c.text), c.allowed) << c.text.size();
  // An integer index is refused as a text setting.
  EXPECT_FALSE(engine_text_allowed(sp::proxy_type, "x"));
  // acceptable_text checks only UTF-8, while free_of_control_characters checks only control
  // characters; engine text needs both.
  EXPECT_TRUE(acceptable_text("{\"a\":1}"));
  // Our own texts (a cookie, a path) may hold them; the engine's may not.
  EXPECT_TRUE(acceptable_text("a\r\nb"));
  EXPECT_FALSE(free_of_control_characters("a\r"));
  EXPECT_TRUE(free_of_control_characters("plain text"));
  EXPECT_FALSE(acceptable_text("\xff"));
}

// Only the refused values are erased, and each one is reported to the callback. The result is the
// count, 4 here.
TEST(EngineSettingLimits, DropTakesOutExactlyTheBadValues) {
  sp pack;
  pack.set_int(sp::proxy_type, -1);
  pack.set_int(sp::choking_algorithm, 1);
  pack.set_int(sp::upload_rate_limit, 4096);
  // Kept: -1 is an accepted value for this count.
  pack.set_int(sp::active_seeds, -1);
  pack.set_str(sp::proxy_hostname, "bad\xff");
  pack.set_str(sp::proxy_username, "bob");
  pack.set_str(sp::user_agent, "ua\r\nX-Injected: 0");
  pack.set_bool(sp::enable_dht, false);
  std::vector<std::pair<std::string, std::string>> dropped;
  EXPECT_EQ(drop_unacceptable_engine_settings(pack,
                                              [&](int index, const std::string& value) {
                                                dropped.emplace_back(lt::name_for_setting(index),
                                                                     value);
                                              }),
            4);
  // Integer settings are reported before string settings, and not in the order they were set.
  EXPECT_EQ(dropped,
            (std::vector<std::pair<std::string, std::string>>{{"choking_algorithm", "1"},
                                                              {"proxy_type", "-1"},
                                                              {"user_agent", "ua\r\nX-Injected: 0"},
                                                              {"proxy_hostname", "bad\xff"}}));
  EXPECT_FALSE(pack.has_val(sp::user_agent));
  EXPECT_FALSE(pack.has_val(sp::proxy_type));
  EXPECT_FALSE(pack.has_val(sp::choking_algorithm));
  EXPECT_FALSE(pack.has_val(sp::proxy_hostname));
  EXPECT_EQ(pack.get_int(sp::upload_rate_limit), 4096);
  EXPECT_EQ(pack.get_int(sp::active_seeds), -1);
  EXPECT_EQ(pack.get_str(sp::proxy_username), "bob");
  // Bool settings are left as they are.
  EXPECT_TRUE(pack.has_val(sp::enable_dht));
  // A second pass finds nothing more to drop, and a null callback is accepted.
  EXPECT_EQ(drop_unacceptable_engine_settings(pack, nullptr), 0);
}

}  // namespace

}  // namespace pelmo::engine
