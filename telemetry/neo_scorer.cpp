/*
 * Computes a seeding score from two snapshots of torrent stats and a previous score. Each scorer
 * version pairs a definition set, naming its coefficients and their types, with a value set
 * holding the numbers; coefficients() reads the values in a fixed order. calculate derives the
 * seeding term z for its version, and combine adds upload and download traffic plus squashed
 * relative changes to the previous score. v4 uses the plain difference of seeding days per
 * torrent, while v5 weights the two sides by ccurasl and cprvasl.
 */
#include "telemetry/neo_scorer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace pelmo::telemetry {

namespace {

using type = neo_scorer::coefficient_definition::coefficient_type;

// Function-local statics, built on first use; the language makes that first initialization
// thread-safe.
const neo_scorer::coefficient_definition_set& v4_definitions() {
  static const neo_scorer::coefficient_definition_set set(
      "v4", {{"cx", type::integer}, {"cy", type::integer}, {"cz", type::integer}});
  return set;
}

const neo_scorer::coefficient_definition_set& v5_definitions() {
  static const neo_scorer::coefficient_definition_set set("v5", {{"cx", type::integer},
                                                                 {"cy", type::integer},
                                                                 {"cz", type::integer},
                                                                 {"ccurasl", type::floating},
                                                                 {"cprvasl", type::floating}});
  return set;
}

// Sets only the value member that matches the type, which is the member coefficients() later
// reads.
neo_scorer::coefficient_value integer_value(const char* name, std::int64_t v) {
  neo_scorer::coefficient_value value;
  value.name = name;
  value.type = type::integer;
  value.value.integer = v;
  return value;
}

neo_scorer::coefficient_value floating_value(const char* name, double v) {
  neo_scorer::coefficient_value value;
  value.name = name;
  value.type = type::floating;
  value.value.floating = v;
  return value;
}

// The value set's id and its definition set id are both "v4"; score() reports the value set's id.
neo_scorer::coefficient_value_set v4_values() {
  return {"v4", "v4", {integer_value("cx", 30), integer_value("cy", 30), integer_value("cz", 40)}};
}

neo_scorer::coefficient_value_set v5_values() {
  return {"v5",
          "v5",
          {integer_value("cx", 30), integer_value("cy", 30), integer_value("cz", 40),
           floating_value("ccurasl", 7.0), floating_value("cprvasl", 7.0)}};
}

// Maps any real into (-1, 1) with 0 at 0, e.g. t = 1 gives about 0.462, so a coefficient of 30
// adds at most ±30.
double squash(double t) { return 2.0 / (1.0 + std::exp(-t)) - 1.0; }

// Seconds become days, divided by torrents plus 0.1 so zero torrents cannot divide by zero, e.g.
// 172800 s with 1 torrent gives 2 / 1.1 ≈ 1.82.
double seeding_days_per_torrent(const neo_torrent_stats& r) {
  return static_cast<double>(r.seeding_seconds) / 86400.0 /
         (static_cast<double>(r.seeding_torrents) + 0.1);
}

double traffic_term(std::int64_t current, std::int64_t previous) {
  // In floating point: stored totals may lie anywhere in the integer range.
  const double gigabytes = (static_cast<double>(current) - static_cast<double>(previous)) / 1.25e9;
  // Change in units of 1.25e9 bytes, clamped to 0..100, e.g. 2.5e9 more bytes gives 2, and a
  // decrease gives 0.
  return std::min(std::max(gigabytes, 0.0), 100.0);
}

}  // namespace

neo_scorer::coefficient_definition_set::coefficient_definition_set(
    std::string set_id, const std::vector<coefficient_definition>& list)
    : id(std::move(set_id)) {
  // Keyed by name; with duplicate names, emplace keeps the first.
  for (const auto& definition : list) definitions.emplace(definition.name, definition);
}

neo_scorer::coefficient_value_set::coefficient_value_set(std::string set_id,
                                                         std::string definition_set,
                                                         const std::vector<coefficient_value>& list)
    : id(std::move(set_id)), definition_set_id(std::move(definition_set)) {
  for (const auto& value : list) values.emplace(value.name, value);
}

// Looks up by name only; the type returned is the value's own, not the definition's.
bool neo_scorer::coefficient_value_set::find(const coefficient_definition& definition,
                                             coefficient_definition::coefficient_type& out_type,
                                             coefficient_value::value_holder& out_value) const {
  const auto it = values.find(definition.name);
  if (it == values.end()) return false;
  out_type = it->second.type;
  out_value = it->second.value;
  return true;
}

// Names absent from the definition set are skipped, giving 3 values for v4 and 5 for v5; a defined
// name without a value gives false. out is appended to, so callers pass it empty for indices
// k[0]..k[4] to line up.
bool neo_scorer::coefficients(std::vector<double>& out) const {
  // The definitions in the order the algorithm names them.
  static const char* const order[] = {"cx", "cy", "cz", "ccurasl", "cprvasl"};
  const auto& definitions = definition_set().definitions;
  for (const char* name : order) {
    const auto it = definitions.find(name);
    if (it == definitions.end()) continue;
    coefficient_definition::coefficient_type found_type{};
    coefficient_value::value_holder value{};
    if (!m_values.find(it->second, found_type, value)) return false;
    out.push_back(found_type == type::floating ? value.floating
                                               : static_cast<double>(value.integer));
  }
  return true;
}

std::int64_t neo_scorer::combine(const neo_torrent_stats& c, const neo_torrent_stats& p,
                                 std::int64_t previous_score, double cx, double cy, double cz,
                                 double z) {
  const double cu = static_cast<double>(c.uploaded_bytes);
  const double cd = static_cast<double>(c.downloaded_bytes);
  const double pu = static_cast<double>(p.uploaded_bytes);
  const double pd = static_cast<double>(p.downloaded_bytes);
  // Relative change in the upload-to-download ratio; the 0.1 terms keep zero counts from dividing
  // by zero.
  const double x = (cu / (cd + 0.1) - pu / (pd + 0.1)) / ((pu + 0.1) / (pd + 0.1));
  // Relative change in active seeding torrents, e.g. 10 then 12 gives 2 / 10.1 ≈ 0.198.
  const double y = (static_cast<double>(c.active_seeding_torrents) -
                    static_cast<double>(p.active_seeding_torrents)) /
                   (static_cast<double>(p.active_seeding_torrents) + 0.1);
  const double u = traffic_term(c.uploaded_bytes, p.uploaded_bytes);
  const double d = traffic_term(c.downloaded_bytes, p.downloaded_bytes);
  double s = static_cast<double>(previous_score) + u + d + cx * squash(x) + cy * squash(y);
  s = s + cz * squash(z);
  // Also a score that is not a number counts as none; one beyond the integer
  // range stops at its end.
  constexpr std::int64_t top = std::numeric_limits<std::int64_t>::max();
  // Negative and NaN scores both fail s > 0 and become 0.
  if (!(s > 0)) return 0;
  if (s >= static_cast<double>(top)) return top;
  return static_cast<std::int64_t>(std::round(s));
}

// Returns true on failure, leaving result.score untouched; the algorithm id and coefficient set id
// are written either way.
bool neo_scorer::score(const neo_torrent_stats& current, const neo_torrent_stats& previous,
                       const neo_score_context& previous_score, neo_score_context& result) const {
  std::int64_t value = 0;
  const bool failed =
      calculate(current, previous, previous_score.score, value) != calculation::done;
  if (!failed) result.score = value;
  result.algorithm_id = algorithm_id();
  result.coefficient_set_id = m_values.id;
  return failed;
}

neo_v4_scorer::neo_v4_scorer() : neo_scorer(v4_values()) {}

const neo_scorer::coefficient_definition_set& neo_v4_scorer::definition_set() const {
  return v4_definitions();
}

neo_scorer::calculation neo_v4_scorer::calculate(const neo_torrent_stats& c,
                                                 const neo_torrent_stats& p,
                                                 std::int64_t previous_score,
                                                 std::int64_t& score) const {
  std::vector<double> k;
  if (!coefficients(k)) return calculation::coefficient_missing;
  const double z = seeding_days_per_torrent(c) - seeding_days_per_torrent(p);
  score = combine(c, p, previous_score, k[0], k[1], k[2], z);
  return calculation::done;
}

neo_v5_scorer::neo_v5_scorer() : neo_scorer(v5_values()) {}

const neo_scorer::coefficient_definition_set& neo_v5_scorer::definition_set() const {
  return v5_definitions();
}

neo_scorer::calculation neo_v5_scorer::calculate(const neo_torrent_stats& c,
                                                 const neo_torrent_stats& p,
                                                 std::int64_t previous_score,
                                                 std::int64_t& score) const {
  std::vector<double> k;
  if (!coefficients(k)) return calculation::coefficient_missing;
  // k[3] weighs the current side and k[4] the previous one, both 7.0 by default.
  const double z = k[3] * seeding_days_per_torrent(c) - k[4] * seeding_days_per_torrent(p);
  score = combine(c, p, previous_score, k[0], k[1], k[2], z);
  return calculation::done;
}

}  // namespace pelmo::telemetry
