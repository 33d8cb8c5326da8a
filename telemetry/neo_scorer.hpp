#pragma once
// Seeding scorers: turn the current and previous statistics and the previous
// score into a new non-negative score. "v4" and "v5" differ only in the term for
// seeding time. Scorers keep no shared state beyond the constant built-in
// tables; the statistics thread makes a fresh one per calculation.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "telemetry/neo_stats.hpp"

namespace pelmo::telemetry {

class neo_scorer {
 public:
  struct coefficient_definition {
    enum class coefficient_type { integer, floating };
    std::string name;
    coefficient_type type = coefficient_type::integer;
  };
  struct coefficient_definition_set {
    coefficient_definition_set(std::string set_id, const std::vector<coefficient_definition>& list);
    std::string id;
    std::map<std::string, coefficient_definition> definitions;  // the first of a name counts
  };
  struct coefficient_value {
    union value_holder {
      std::int64_t integer;
      double floating;
    };
    std::string name;
    coefficient_definition::coefficient_type type =
        coefficient_definition::coefficient_type::integer;
    value_holder value{};
  };
  struct coefficient_value_set {
    coefficient_value_set(std::string set_id, std::string definition_set_id,
                          const std::vector<coefficient_value>& list);
    std::string id;
    std::string definition_set_id;
    std::map<std::string, coefficient_value> values;
    // True, with both filled, when a value of that name exists.
    bool find(const coefficient_definition& definition,
              coefficient_definition::coefficient_type& type,
              coefficient_value::value_holder& value) const;
    void erase(const std::string& name) { values.erase(name); }
  };

  // What calculate() did; a missing coefficient leaves the score untouched.
  enum class calculation : int { done = 0, coefficient_missing = 1 };

  explicit neo_scorer(coefficient_value_set values) : m_values(std::move(values)) {}
  virtual ~neo_scorer() = default;
  virtual std::string algorithm_id() const = 0;
  virtual calculation calculate(const neo_torrent_stats& current, const neo_torrent_stats& previous,
                                std::int64_t previous_score, std::int64_t& score) const = 0;
  virtual const coefficient_definition_set& definition_set() const = 0;
  const coefficient_value_set& value_set() const { return m_values; }
  coefficient_value_set& value_set() { return m_values; }

  // True on failure. Sets the record's ids either way, its score on success.
  bool score(const neo_torrent_stats& current, const neo_torrent_stats& previous,
             const neo_score_context& previous_score, neo_score_context& result) const;

 protected:
  // The coefficients in definition order; false when one is missing.
  bool coefficients(std::vector<double>& out) const;
  // The common sum, with `z` the algorithm's seeding-time term.
  static std::int64_t combine(const neo_torrent_stats& c, const neo_torrent_stats& p,
                              std::int64_t previous_score, double cx, double cy, double cz,
                              double z);

 private:
  coefficient_value_set m_values;
};

class neo_v4_scorer final : public neo_scorer {
 public:
  neo_v4_scorer();
  std::string algorithm_id() const override { return "v4"; }
  calculation calculate(const neo_torrent_stats& current, const neo_torrent_stats& previous,
                        std::int64_t previous_score, std::int64_t& score) const override;
  const coefficient_definition_set& definition_set() const override;
};

class neo_v5_scorer final : public neo_scorer {
 public:
  neo_v5_scorer();
  std::string algorithm_id() const override { return "v5"; }
  calculation calculate(const neo_torrent_stats& current, const neo_torrent_stats& previous,
                        std::int64_t previous_score, std::int64_t& score) const override;
  const coefficient_definition_set& definition_set() const override;
};

}  // namespace pelmo::telemetry
