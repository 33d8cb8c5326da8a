#include "engine/engine_setting_limits.hpp"

#include <climits>
#include <cstdint>

#include <libtorrent/alert.hpp>

#include "engine/alert_mask.hpp"
#include "session/utf_text.hpp"

namespace pelmo::engine {

namespace {

using sp = lt::settings_pack;

constexpr std::int64_t int_max = INT_MAX;
constexpr std::int64_t int_min = INT_MIN;
// Thread counts: each one is a thread the engine starts.
constexpr std::int64_t max_threads = 64;
constexpr std::int64_t max_port = 65535;
const int every_alert_category =
    static_cast<int>(static_cast<std::uint32_t>(lt::alert_category::all));
// Written by earlier versions above debug level.
const int every_alert_but_logs = static_cast<int>(
    static_cast<std::uint32_t>(lt::alert_category::all & ~engine_log_alert_categories));
const int subscribed_alerts =
    static_cast<int>(static_cast<std::uint32_t>(subscribed_alert_categories));

engine_int_rule range(int index, std::int64_t min, std::int64_t max) {
  return engine_int_rule{index, min, max};
}

engine_int_rule one_of(int index, std::initializer_list<int> values) {
  engine_int_rule r{index, int_max, int_min};
  for (int v : values) {
    r.values[static_cast<std::size_t>(r.value_count++)] = v;
    if (v < r.min) r.min = v;
    if (v > r.max) r.max = v;
  }
  return r;
}

// Every integer setting whose values differ from [0, INT_MAX]. Settings the
// engine has deprecated are still read from old files, so they keep their rules.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
const std::vector<engine_int_rule>& int_rules() {
  static const std::vector<engine_int_rule> rules = {
      // Enumerated settings: only the engine's own values.
      range(sp::proxy_type, sp::none, sp::http_pw),  // no I2P in this engine build
      one_of(sp::choking_algorithm, {sp::fixed_slots_choker, sp::rate_based_choker}),
      range(sp::seed_choking_algorithm, sp::round_robin, sp::anti_leech),
      range(sp::mixed_mode_algorithm, sp::prefer_tcp, sp::peer_proportional),
      range(sp::out_enc_policy, sp::pe_forced, sp::pe_disabled),
      range(sp::in_enc_policy, sp::pe_forced, sp::pe_disabled),
      range(sp::allowed_enc_level, sp::pe_plaintext, sp::pe_both),
      one_of(sp::disk_io_write_mode,
             {sp::enable_os_cache, sp::disable_os_cache, sp::write_through}),
      one_of(sp::disk_io_read_mode, {sp::enable_os_cache, sp::disable_os_cache, sp::write_through}),
      range(sp::disk_write_mode, sp::always_pwrite, sp::auto_mmap_write),
      range(sp::suggest_mode, sp::no_piece_suggestions, sp::suggest_read_cache),
      // -1 means "no limit".
      range(sp::active_downloads, -1, int_max),
      range(sp::active_seeds, -1, int_max),
      range(sp::active_checking, -1, int_max),
      range(sp::active_dht_limit, -1, int_max),
      range(sp::active_tracker_limit, -1, int_max),
      range(sp::active_lsd_limit, -1, int_max),
      range(sp::active_limit, -1, int_max),
      range(sp::unchoke_slots_limit, -1, int_max),
      range(sp::connections_limit, -1, int_max),
      range(sp::half_open_limit, -1, int_max),
      range(sp::cache_size, -1, int_max),
      // The host's masks (every category at debug level, the subscribed ones above
      // it) and the one earlier versions wrote: the resume store, the history and
      // the piece requests live on those alerts, so a narrower mask would silently
      // stop saving what users add.
      one_of(sp::alert_mask, {every_alert_category, every_alert_but_logs, subscribed_alerts}),
      // Ports and their counts.
      range(sp::proxy_port, 0, max_port),
      range(sp::i2p_port, 0, max_port),
      range(sp::outgoing_port, 0, max_port),
      range(sp::num_outgoing_ports, 0, max_port),
      range(sp::ssl_listen, 0, max_port),
      range(sp::max_retry_port_bind, 0, max_port),
      range(sp::peer_dscp, 0, 255),
      range(sp::listen_queue_size, 0, max_port),
      // Threads.
      range(sp::aio_threads, 1, max_threads),
      range(sp::hashing_threads, 0, max_threads),
      range(sp::network_threads, 0, max_threads),
      // Periods the engine runs a timer or divides by: zero would spin or fault.
      range(sp::tick_interval, 1, 60000),
      range(sp::unchoke_interval, 1, int_max),
      range(sp::optimistic_unchoke_interval, 1, int_max),
      range(sp::auto_manage_interval, 1, int_max),
      range(sp::dht_announce_interval, 1, int_max),
      range(sp::local_service_announce_interval, 1, int_max),
      range(sp::peer_turnover_interval, 1, int_max),
      range(sp::utp_target_delay, 1, int_max),
      range(sp::utp_min_timeout, 1, int_max),
      range(sp::utp_connect_timeout, 1, int_max),
      range(sp::send_buffer_watermark_factor, 1, int_max),
      range(sp::max_out_request_queue, 1, int_max),
      range(sp::max_allowed_in_request_queue, 1, int_max),
      range(sp::file_pool_size, 1, int_max),
      // Queues the engine allocates up front.
      range(sp::alert_queue_size, 1, 10000000),
  };
  return rules;
}
#pragma GCC diagnostic pop

}  // namespace

engine_int_rule engine_int_rule_of(int index) {
  for (const engine_int_rule& r : int_rules())
    if (r.index == index) return r;
  return range(index, 0, int_max);
}

bool engine_int_allowed(int index, std::int64_t value) {
  if ((index & sp::type_mask) != sp::int_type_base) return false;
  if (index - sp::int_type_base >= sp::num_int_settings) return false;
  const engine_int_rule r = engine_int_rule_of(index);
  if (value < r.min || value > r.max) return false;
  if (r.value_count == 0) return true;
  for (int i = 0; i < r.value_count; ++i)
    if (r.values[static_cast<std::size_t>(i)] == value) return true;
  return false;
}

bool acceptable_text(const std::string& value) {
  return value.find('\0') == std::string::npos && session::is_valid_utf8(value);
}

bool free_of_control_characters(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
}

bool engine_text_allowed(int index, const std::string& value) {
  if ((index & sp::type_mask) != sp::string_type_base) return false;
  if (index >= sp::num_string_settings) return false;
  return value.size() <= max_engine_text_length && acceptable_text(value) &&
         free_of_control_characters(value);
}

int drop_unacceptable_engine_settings(
    lt::settings_pack& pack,
    const std::function<void(int index, const std::string& value)>& dropped) {
  int count = 0;
  for (int i = 0; i < sp::num_int_settings; ++i) {
    const int index = sp::int_type_base + i;
    if (!pack.has_val(index)) continue;
    const int value = pack.get_int(index);
    if (engine_int_allowed(index, value)) continue;
    pack.clear(index);
    ++count;
    if (dropped) dropped(index, std::to_string(value));
  }
  for (int i = 0; i < sp::num_string_settings; ++i) {
    const int index = sp::string_type_base + i;
    if (!pack.has_val(index)) continue;
    const std::string value = pack.get_str(index);
    if (engine_text_allowed(index, value)) continue;
    pack.clear(index);
    ++count;
    if (dropped) dropped(index, value);
  }
  return count;
}

}  // namespace pelmo::engine
