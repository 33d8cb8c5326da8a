#pragma once
// Turns the status of all torrents into the installation's seeding statistics
// and score, and keeps the removed-torrent totals, the daily "previous" snapshot
// and the last reset in the settings store across runs.
//
// Threads: every public operation takes the calculator's mutex for its whole
// run (the score function runs under it); the statistics thread calculates while
// web API workers record removals and export.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <libtorrent/torrent_status.hpp>
#include <nlohmann/json.hpp>

#include "storage/save_settings_interface.hpp"
#include "telemetry/neo_stats.hpp"

namespace pelmo::telemetry {

// Hands the status of each torrent to its argument, one at a time (none when
// empty): 10,000 statuses at once would take megabytes.
using torrent_status_walk =
    std::function<void(const std::function<void(const lt::torrent_status&)>&)>;

class neo_stats_calculator {
 public:
  using score_function = std::function<calculate_score_result(
      const neo_torrent_stats& current, const neo_torrent_stats& previous,
      const neo_score_context& previous_score, neo_score_context& score)>;

  neo_stats_calculator(pelmo::storage::save_settings_interface& store, std::int32_t own_version);

  void set_required_reset_version(std::int32_t version);
  void set_score_function(score_function function);
  calculate_score_result generate(const torrent_status_walk& statuses, std::int64_t now,
                                  nlohmann::json& seeding, nlohmann::json& torrent_seeding);
  void on_torrent_removed(const lt::torrent_status& status, std::int64_t now);
  // The last statistics and scores; gives the time of the last calculation.
  std::string export_stats(nlohmann::json& stats);

 private:
  void load_state(std::int64_t now);
  void store_removed_totals();
  void store_previous();
  void collect(const torrent_status_walk& statuses, neo_torrent_stats& into) const;
  void write_stats(nlohmann::json& out, const char* prefix, const neo_torrent_stats& stats) const;
  static void write_score(nlohmann::json& out, const char* prefix, const neo_score_context& score);

  pelmo::storage::save_settings_interface& m_store;
  const std::int32_t m_own_version;
  std::mutex m_mutex;
  std::int32_t m_required_reset_version = 0;
  score_function m_score;
  neo_torrent_stats m_removed;
  neo_torrent_stats m_previous;
  bool m_loaded = false;
  neo_score_context m_current_score;
  neo_score_context m_previous_score;
  neo_torrent_stats m_current;
  std::string m_reset_text;
  std::int32_t m_reset_version = 0;
};

// The score function the statistics thread installs: a fresh "v5" scorer.
calculate_score_result score_with_v5(const neo_torrent_stats& current,
                                     const neo_torrent_stats& previous,
                                     const neo_score_context& previous_score,
                                     neo_score_context& score);

}  // namespace pelmo::telemetry
