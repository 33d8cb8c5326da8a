/*
 * Keeps the installation's seeding statistics across runs. Each generate() call sums the status of
 * every torrent with the running totals for removed torrents, passes the current and previous
 * snapshots to the score function, and writes both into the report JSON. State is loaded from the
 * settings store by the first generate() or on_torrent_removed(). It is reset to zero when the
 * stored reset time is unreadable, the stored reset version is below the required one, or the
 * stored totals are implausible. Removed totals are saved on every removal, while the previous
 * snapshot and its score are replaced and saved at most once a day.
 */
#include "telemetry/neo_stats_calculator.hpp"

#include <cstdio>
#include <ctime>
#include <limits>

#include "session/time_text.hpp"
#include "telemetry/neo_scorer.hpp"

namespace pelmo::telemetry {

namespace {

// Minimum age of the previous snapshot, in seconds, before generate() replaces it: one day, 86400.
constexpr std::int64_t snapshot_interval = 24 * 3600;

// The totals start from values read back from the settings file, which anyone can
// edit: a sum stops at the end of the range instead of overflowing.
void add_to(std::int64_t& total, std::int64_t value) {
  // The builtin stores the wrapped sum and returns true on overflow; the sign of the addend tells
  // which end was passed, e.g. max-1 plus 5 gives max and min+1 plus -5 gives min.
  if (__builtin_add_overflow(total, value, &total))
    total = value > 0 ? std::numeric_limits<std::int64_t>::max()
                      : std::numeric_limits<std::int64_t>::min();
}

// Settings key for each field of neo_torrent_stats; a null `active` means that field is neither
// stored nor loaded.
struct stats_keys {
  const char* active;
  const char* seeding;
  const char* seconds;
  const char* torrents;
  const char* upload;
  const char* download;
  const char* timestamp;
};

// No key for the active count, so it is never saved or loaded for removed totals; collect() and
// on_torrent_removed() never use it either.
constexpr stats_keys removed_keys{nullptr,
                                  "count_seeding_torrents",
                                  "total_deleted_seeding_torrents_time",
                                  "count_deleted_torrents",
                                  "deleted_torrents_total_upload",
                                  "deleted_torrents_total_download",
                                  "stats_timestamp"};
constexpr stats_keys previous_keys{"active_seeding_torrents",
                                   "prev_count_seeding_torrents",
                                   "prev_total_deleted_seeding_torrents_time",
                                   "prev_count_deleted_torrents",
                                   "prev_deleted_torrents_total_upload",
                                   "prev_deleted_torrents_total_download",
                                   "prev_stats_timestamp"};

// A missing `active` key skips that field; the timestamp goes out as text, so an unset one is
// stored as "not-a-date-time".
void store_stats(pelmo::storage::save_settings_interface& store, const stats_keys& keys,
                 const neo_torrent_stats& stats) {
  if (keys.active) store.set_int(keys.active, stats.active_seeding_torrents);
  store.set_int(keys.seeding, stats.seeding_torrents);
  store.set_int(keys.seconds, stats.seeding_seconds);
  store.set_int(keys.torrents, stats.torrents);
  store.set_int(keys.upload, stats.uploaded_bytes);
  store.set_int(keys.download, stats.downloaded_bytes);
  store.set_str(keys.timestamp, iso_time_text(stats.timestamp));
}

// Missing integer keys read as 0, and a missing or unreadable timestamp reads as unset; the result
// still has to pass plausible() in load_state().
neo_torrent_stats load_stats(const pelmo::storage::save_settings_interface& store,
                             const stats_keys& keys) {
  neo_torrent_stats stats;
  if (keys.active) stats.active_seeding_torrents = store.get_int(keys.active, 0);
  stats.seeding_torrents = store.get_int(keys.seeding, 0);
  stats.seeding_seconds = store.get_int(keys.seconds, 0);
  stats.torrents = store.get_int(keys.torrents, 0);
  stats.uploaded_bytes = store.get_int(keys.upload, 0);
  stats.downloaded_bytes = store.get_int(keys.download, 0);
  stats.timestamp = parse_iso_time(store.get_str(keys.timestamp, ""));
  return stats;
}

// Finished torrents are the ones counted as seeding, both in collect() and in
// on_torrent_removed().
bool is_finished(const lt::torrent_status& status) { return status.is_finished; }

// Whether stored totals could have been measured: nothing negative, no more
// seeding than torrents, no torrent seeding for longer than since 1970, and byte
// counts below an exbibyte each. Anything else was never measured.
bool plausible(const neo_torrent_stats& stats, std::int64_t now) {
  constexpr std::int64_t max_bytes = std::int64_t(1) << 60;
  // A negative clock is clamped to 0, so any nonzero seeding time then fails the check.
  const std::int64_t max_seconds = now > 0 ? now : 0;
  // The seeding time is checked per seeding torrent: 3 torrents with 300 seconds give 100, which
  // must not exceed now; with no seeding torrents, any seeding time fails.
  return stats.active_seeding_torrents >= 0 && stats.seeding_torrents >= 0 && stats.torrents >= 0 &&
         stats.active_seeding_torrents <= stats.torrents &&
         stats.seeding_torrents <= stats.torrents && stats.seeding_seconds >= 0 &&
         (stats.seeding_torrents == 0
              ? stats.seeding_seconds == 0
              : stats.seeding_seconds / stats.seeding_torrents <= max_seconds) &&
         stats.uploaded_bytes >= 0 && stats.uploaded_bytes < max_bytes &&
         stats.downloaded_bytes >= 0 && stats.downloaded_bytes < max_bytes;
}

}  // namespace

std::string iso_time_text(const utc_seconds& time) {
  // Both an unset time and a conversion that yields empty text end as "not-a-date-time", which
  // parse_iso_time() turns back into unset.
  const std::string text =
      time ? pelmo::session::utc_time_text(static_cast<std::time_t>(*time)) : std::string();
  return text.empty() ? "not-a-date-time" : text;
}

utc_seconds parse_iso_time(const std::string& text) {
  // Only the exact 19-character shape passes; "not-a-date-time" has 15 characters and fails here.
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':')
    return std::nullopt;
  // Every position but the separators must be a digit, so the std::stoi calls below cannot throw.
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  std::tm parts{};
  parts.tm_year = std::stoi(text.substr(0, 4)) - 1900;
  parts.tm_mon = std::stoi(text.substr(5, 2)) - 1;
  parts.tm_mday = std::stoi(text.substr(8, 2));
  parts.tm_hour = std::stoi(text.substr(11, 2));
  parts.tm_min = std::stoi(text.substr(14, 2));
  parts.tm_sec = std::stoi(text.substr(17, 2));
  // Only coarse ranges are checked; second 60 allows a leap second, and a day past the month's end
  // is passed on, where timegm() rolls it into the next month.
  if (parts.tm_mon > 11 || parts.tm_mday < 1 || parts.tm_mday > 31 || parts.tm_hour > 23 ||
      parts.tm_min > 59 || parts.tm_sec > 60)
    return std::nullopt;
  // timegm() reads the fields as UTC rather than local time.
  return static_cast<std::int64_t>(::timegm(&parts));
}

calculate_score_result score_with_v5(const neo_torrent_stats& current,
                                     const neo_torrent_stats& previous,
                                     const neo_score_context& previous_score,
                                     neo_score_context& score) {
  // A fresh scorer per call; its score() returns true on failure.
  const neo_v5_scorer scorer;
  return scorer.score(current, previous, previous_score, score)
             ? calculate_score_result::scorer_failed
             : calculate_score_result::success;
}

// Until set_score_function() installs another, every generate() returns no_score_function and
// writes nothing.
neo_stats_calculator::neo_stats_calculator(pelmo::storage::save_settings_interface& store,
                                           std::int32_t own_version)
    : m_store(store),
      m_own_version(own_version),
      m_score([](const neo_torrent_stats&, const neo_torrent_stats&, const neo_score_context&,
                 neo_score_context&) { return calculate_score_result::no_score_function; }) {}

// Only load_state() reads this, and only on its first run, so a version set after the first load
// has no effect on this object.
void neo_stats_calculator::set_required_reset_version(std::int32_t version) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_required_reset_version = version;
}

void neo_stats_calculator::set_score_function(score_function function) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_score = std::move(function);
}

void neo_stats_calculator::store_removed_totals() { store_stats(m_store, removed_keys, m_removed); }

void neo_stats_calculator::store_previous() {
  store_stats(m_store, previous_keys, m_previous);
  m_store.set_int("prev_neo_score", m_previous_score.score);
  m_store.set_str("prev_neo_score_alg_id", m_previous_score.algorithm_id);
  m_store.set_str("prev_neo_score_coeff_set_id", m_previous_score.coefficient_set_id);
}

void neo_stats_calculator::load_state(std::int64_t now) {
  // State is read from the store at most once per object; later calls keep the in-memory totals.
  if (m_loaded) return;
  const std::string reset_text = m_store.get_str("reset_ts", "");
  const utc_seconds reset_time = parse_iso_time(reset_text);
  const std::int64_t stored_version = m_store.get_int("reset_version", 0);
  // A missing or malformed reset time, or a stored version below the required one, forces a reset
  // before any totals are read.
  bool reset = stored_version < m_required_reset_version || !reset_time;
  neo_torrent_stats removed;
  neo_torrent_stats previous;
  if (!reset) {
    removed = load_stats(m_store, removed_keys);
    previous = load_stats(m_store, previous_keys);
    // Totals out of any possible range are repaired as a reset.
    reset = !plausible(removed, now) || !plausible(previous, now);
  }
  // On reset, every total and score is zeroed and written back, so the store matches memory; the
  // reset time becomes now and the version this program's own.
  if (reset) {
    m_removed = neo_torrent_stats();
    store_removed_totals();
    m_current_score = neo_score_context();
    m_previous = neo_torrent_stats();
    m_previous_score = neo_score_context();
    store_previous();
    m_reset_text = iso_time_text(now);
    m_reset_version = m_own_version;
    m_store.set_int("reset_version", m_own_version);
    m_store.set_str("reset_ts", m_reset_text);
  } else {
    m_reset_text = reset_text;
    // Only the low 32 bits of the stored version are kept.
    m_reset_version = static_cast<std::int32_t>(stored_version & 0xffffffff);
    m_removed = removed;
    // The current score always starts empty; only the previous one is persisted.
    m_current_score = neo_score_context();
    m_previous = previous;
    m_previous_score.score = m_store.get_int("prev_neo_score", 0);
    m_previous_score.algorithm_id = m_store.get_str("prev_neo_score_alg_id", "");
    m_previous_score.coefficient_set_id = m_store.get_str("prev_neo_score_coeff_set_id", "");
  }
  m_loaded = true;
}

// Adds into `into`, which generate() passes zeroed apart from its timestamp. E.g. two live
// torrents, one finished but paused, plus removed totals of 3 torrents and 1 seeding: torrents 5,
// seeding 2, active 0.
void neo_stats_calculator::collect(const torrent_status_walk& statuses,
                                   neo_torrent_stats& into) const {
  // A null walk counts no live torrents; only the removed totals are added.
  if (statuses)
    statuses([&into](const lt::torrent_status& status) {
      add_to(into.torrents, 1);
      add_to(into.uploaded_bytes, status.all_time_upload);
      add_to(into.downloaded_bytes, status.all_time_download);
      if (!is_finished(status)) return;
      add_to(into.seeding_torrents, 1);
      add_to(into.seeding_seconds, status.finished_duration.count());
      const bool paused = static_cast<bool>(status.flags & lt::torrent_flags::paused);
      if (!paused && (status.state == lt::torrent_status::finished ||
                      status.state == lt::torrent_status::seeding))
        add_to(into.active_seeding_torrents, 1);
    });
  // The active count gets nothing from the removed totals.
  add_to(into.seeding_torrents, m_removed.seeding_torrents);
  add_to(into.seeding_seconds, m_removed.seeding_seconds);
  add_to(into.torrents, m_removed.torrents);
  add_to(into.uploaded_bytes, m_removed.uploaded_bytes);
  add_to(into.downloaded_bytes, m_removed.downloaded_bytes);
}

// The plain torrent count is not among the written keys.
void neo_stats_calculator::write_stats(nlohmann::json& out, const char* prefix,
                                       const neo_torrent_stats& stats) const {
  const std::string p = prefix;
  out[p + "ast"] = stats.active_seeding_torrents;
  out[p + "cst"] = stats.seeding_torrents;
  out[p + "tst"] = stats.seeding_seconds;
  out[p + "ttu"] = stats.uploaded_bytes;
  out[p + "ttd"] = stats.downloaded_bytes;
  out[p + "ts"] = iso_time_text(stats.timestamp);
}

void neo_stats_calculator::write_score(nlohmann::json& out, const char* prefix,
                                       const neo_score_context& score) {
  const std::string p = prefix;
  out[p + "scr"] = score.score;
  out[p + "salgid"] = score.algorithm_id;
  out[p + "scsid"] = score.coefficient_set_id;
}

// Runs entirely under the mutex: load state, collect, score, write JSON, then maybe advance the
// previous snapshot.
calculate_score_result neo_stats_calculator::generate(const torrent_status_walk& statuses,
                                                      std::int64_t now, nlohmann::json& seeding,
                                                      nlohmann::json& torrent_seeding) {
  std::lock_guard<std::mutex> lock(m_mutex);
  load_state(now);
  neo_torrent_stats current;
  current.timestamp = now;
  collect(statuses, current);
  neo_score_context score;
  // The score function runs under the lock, so it must not call back into this calculator.
  const calculate_score_result result = m_score(current, m_previous, m_previous_score, score);
  // On failure, nothing is written and neither m_current nor the previous snapshot changes.
  if (result != calculate_score_result::success) return result;

  // Seconds since the last recorded removal; 0 when no removal has been recorded since the reset.
  // E.g. a removal at 1000 and now at 4600 give 3600.
  seeding["lifetime_segment_duration"] =
      m_removed.timestamp && current.timestamp ? *current.timestamp - *m_removed.timestamp : 0;
  write_stats(seeding, "cur", current);
  write_stats(seeding, "prv", m_previous);
  write_score(seeding, "cur", score);
  write_score(seeding, "prv", m_previous_score);
  seeding["rstts"] = m_reset_text;
  seeding["rstver"] = m_reset_version;
  torrent_seeding["active_seeding_torrents"] = current.active_seeding_torrents;

  // Kept for export_stats(), which reports the last successful calculation.
  m_current = current;
  m_current_score = score;
  // The previous snapshot advances when unset or at least a day old: previous at 1000 and now at
  // 80000 gives 79000, so it is kept; at 87400 it is replaced and saved.
  if (m_previous.timestamp && *current.timestamp - *m_previous.timestamp < snapshot_interval)
    return result;
  m_previous = m_current;
  m_previous_score = m_current_score;
  store_previous();
  return result;
}

// Folds the removed torrent into the removed totals so later collect() calls still count it, and
// saves them at once.
void neo_stats_calculator::on_torrent_removed(const lt::torrent_status& status, std::int64_t now) {
  std::lock_guard<std::mutex> lock(m_mutex);
  load_state(now);
  if (is_finished(status)) {
    add_to(m_removed.seeding_torrents, 1);
    add_to(m_removed.seeding_seconds, status.finished_duration.count());
  }
  add_to(m_removed.torrents, 1);
  add_to(m_removed.uploaded_bytes, status.all_time_upload);
  add_to(m_removed.downloaded_bytes, status.all_time_download);
  // Marks the last removal, which generate() uses for lifetime_segment_duration.
  m_removed.timestamp = now;
  store_removed_totals();
}

// Does not load state; before the first generate() everything is zero and the returned time is
// "not-a-date-time".
std::string neo_stats_calculator::export_stats(nlohmann::json& stats) {
  std::lock_guard<std::mutex> lock(m_mutex);
  write_score(stats, "cur", m_current_score);
  write_score(stats, "prv", m_previous_score);
  write_stats(stats, "cur", m_current);
  write_stats(stats, "prv", m_previous);
  return iso_time_text(m_current.timestamp);
}

}  // namespace pelmo::telemetry
