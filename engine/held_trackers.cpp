/*
 * Keeps each torrent's user-given tracker list under a mutex and merges it with the engine's live
 * list for display and resume data.
 */
#include "engine/held_trackers.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

namespace pelmo::engine {

std::vector<lt::announce_entry> held_trackers::user_list(
    const lt::torrent_handle& h, std::vector<lt::announce_entry> live) const {
  std::vector<lt::announce_entry> user;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_lists.find(h);
    // A torrent with nothing held back gets the engine's list untouched.
    if (found == m_lists.end()) return live;
    // Copied under the lock so the merge runs without it.
    user = found->second;
  }
  const auto position = [&](const std::string& url) {
    return std::find_if(user.begin(), user.end(),
                        [&](const lt::announce_entry& e) { return e.url == url; });
  };
  // Example: held [A,B,C] and live [A,C,D] give [A',B,C',D]. The engine's copies of A and C
  // replace the held ones, held-back B keeps its place, and new D is appended.
  for (lt::announce_entry& tracker : live) {
    const auto at = position(tracker.url);
    // The engine's copy carries what it learnt of the tracker since.
    if (at != user.end())
      *at = std::move(tracker);
    else
      user.push_back(std::move(tracker));
  }
  return user;
}

std::vector<lt::announce_entry> held_trackers::user_list(const lt::torrent_handle& h) const {
  return user_list(h, h.trackers());
}

void held_trackers::restore(const lt::torrent_handle& h, lt::add_torrent_params& params) const {
  std::vector<lt::announce_entry> live;
  for (std::size_t i = 0; i < params.trackers.size(); ++i) {
    lt::announce_entry tracker(params.trackers[i]);
    // tracker_tiers may be shorter than trackers. A tracker without a tier keeps the
    // announce_entry default.
    if (i < params.tracker_tiers.size())
      tracker.tier = static_cast<std::uint8_t>(params.tracker_tiers[i]);
    live.push_back(std::move(tracker));
  }
  const std::vector<lt::announce_entry> user = user_list(h, std::move(live));
  params.trackers.clear();
  params.tracker_tiers.clear();
  for (const lt::announce_entry& tracker : user) {
    params.trackers.push_back(tracker.url);
    params.tracker_tiers.push_back(tracker.tier);
  }
}

void held_trackers::hold(const lt::torrent_handle& h, std::vector<lt::announce_entry> list) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Replaces any list held before for `h`.
  m_lists[h] = std::move(list);
}

void held_trackers::forget(const lt::torrent_handle& h) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_lists.erase(h);
}

}  // namespace pelmo::engine
