#pragma once
// The statistics' walk over a fixed list of torrent statuses, for tests that make
// them up. Stateless; any thread.
#include <utility>
#include <vector>

#include <libtorrent/torrent_status.hpp>

#include "telemetry/neo_stats_calculator.hpp"

inline pelmo::telemetry::torrent_status_walk walk_of(std::vector<lt::torrent_status> statuses) {
  return [statuses = std::move(statuses)](const auto& visit) {
    for (const lt::torrent_status& st : statuses) visit(st);
  };
}
