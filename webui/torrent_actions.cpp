// The torrent control actions of the web API: start, force start, stop, recheck,
// remove (with or without data), queue moves, file priorities and opening a
// torrent's folder.
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <libtorrent/download_priority.hpp>
#include <libtorrent/error.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_info.hpp>

#include "engine/torrent_handle_helpers.hpp"
#include "engine/torrent_id.hpp"
#include "session/waiting_folders.hpp"
#include "session/web_text.hpp"
#include "webui/marrowin_webui.hpp"
#include "webui/settings_table.hpp"

namespace pelmo::webui {

namespace {

constexpr std::int64_t max_web_priority = 3;
// How long an action waits for the history to list a torrent whose add was
// answered; the history hears of an add from the engine's alert, a moment later.
constexpr auto listing_wait = std::chrono::seconds(10);
constexpr auto listing_poll = std::chrono::milliseconds(10);

// The "&f=" file indices of the query, in order; a value with more than a number
// in it is left out.
std::vector<long> file_indices(const char* query) {
  std::vector<long> indices;
  if (!query) return indices;
  for (std::string_view value : pelmo::session::values_after_ampersand(query, "f")) {
    const std::string digits(value);
    char* end = nullptr;
    errno = 0;
    const long index = std::strtol(digits.c_str(), &end, 10);
    if (end == digits.c_str() || errno == ERANGE) continue;
    if (*end == '\0') indices.push_back(index);
  }
  return indices;
}

}  // namespace

bool marrowin_webui::add_answered(lt::add_torrent_params params, lt::error_code& ec,
                                  lt::sha1_hash* added) {
  const lt::sha1_hash id =
      pelmo::engine::torrent_id(params.ti ? params.ti->info_hashes() : params.info_hashes);
  if (!pelmo::storage::add_torrent_to(m_adder, std::move(params), ec)) return false;
  // Noted once the engine has it: a list meanwhile would take an add still being
  // stored for a refused one, and forget it.
  m_answered_adds.note(id);
  if (added) *added = id;
  return true;
}

void marrowin_webui::wait_for_url_adds(const lt::sha1_hash& id) {
  switch (m_fetching_adds.wait_for(id, std::chrono::steady_clock::now() + url_fetch_timeout())) {
    case fetching_adds::wait_result::too_many_waiting:
      throw fetch_wait_refused("Too many actions wait for torrents added by URL");
    case fetching_adds::wait_result::timed_out:
      throw fetch_wait_refused("The torrents added by URL before the action are still on the way");
    case fetching_adds::wait_result::added:
    case fetching_adds::wait_result::none_left:
    case fetching_adds::wait_result::stopped:
      return;
  }
}

lt::torrent_status marrowin_webui::listed_status(const lt::sha1_hash& id) {
  lt::torrent_status st = m_history.status_of(id);
  if (!st.handle.is_valid() && (!m_answered_adds.contains(id) || !in_engine(id))) {
    // Its add may be a URL answered at once whose file is still on the way, or
    // whose fetch is handing it to the engine right now. A fetch ends after the
    // hand-over, so a look after the wait finds it, also when the fetch ended
    // before the wait began.
    wait_for_url_adds(id);
    st = m_history.status_of(id);
  }
  return answered_listing(id, std::move(st), std::chrono::steady_clock::now() + listing_wait);
}

void marrowin_webui::wait_for_answered_adds() {
  const auto deadline = std::chrono::steady_clock::now() + listing_wait;
  for (const lt::sha1_hash& id : m_answered_adds.remembered())
    answered_listing(id, m_history.status_of(id), deadline);
}

bool marrowin_webui::in_engine(const lt::sha1_hash& id) {
  // The engine runs calls in order: an add handed to it before this look-up is
  // found.
  return m_ses.find_torrent(id).is_valid();
}

lt::torrent_status marrowin_webui::answered_listing(
    const lt::sha1_hash& id, lt::torrent_status st,
    std::chrono::steady_clock::time_point deadline) {
  if (!m_answered_adds.contains(id)) return st;
  if (st.handle.is_valid()) {
    m_answered_adds.forget(id);
    return st;
  }
  // An answered add the engine does not hold was refused (or removed already) and
  // will not be listed.
  if (!in_engine(id)) {
    m_answered_adds.forget(id);
    return st;
  }
  // The history has no wait of its own; its record follows the add's alert.
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(listing_poll);
    st = m_history.status_of(id);
    if (st.handle.is_valid()) {
      m_answered_adds.forget(id);
      break;
    }
  }
  return st;
}

std::vector<lt::torrent_status> marrowin_webui::parse_hash_list(const char* query) {
  std::vector<lt::torrent_status> torrents;
  if (!query) return torrents;
  for (std::string_view value : pelmo::session::values_after_ampersand(query, "hash")) {
    if (value.size() != 40) continue;
    lt::sha1_hash id;
    if (!pelmo::engine::parse_info_hash_hex(std::string(value), id)) continue;
    lt::torrent_status st = listed_status(id);
    if (!st.handle.is_valid()) continue;
    torrents.push_back(std::move(st));
  }
  return torrents;
}

void marrowin_webui::for_each_listed(const char* query, const char* done_line,
                                     const std::function<void(const lt::torrent_status&)>& step,
                                     bool removes) {
  for_each_listed(parse_hash_list(query), done_line, step, removes);
}

void marrowin_webui::for_each_listed(const std::vector<lt::torrent_status>& torrents,
                                     const char* done_line,
                                     const std::function<void(const lt::torrent_status&)>& step,
                                     bool removes) {
  for (const lt::torrent_status& st : torrents) {
    // A torrent whose removal was asked for (also earlier in this list) is out of
    // reach: the engine must get no call for it once its storage may be gone.
    const auto run = [&] { step(st); };
    try {
      if (!(removes ? m_history.request_removal(st, run) : m_history.act_on(st, run))) continue;
    } catch (const lt::system_error& e) {
      // The torrent went away after the list was made.
      if (pelmo::engine::is_invalid_handle(e)) continue;
      throw;
    }
    if (done_line)
      m_logger->info(done_line,
                     pelmo::engine::info_hash_hex(pelmo::engine::torrent_id(st.info_hashes)));
  }
}

void marrowin_webui::keep_flags(const lt::torrent_status& st, lt::torrent_flags_t flags,
                                lt::torrent_flags_t mask) {
  m_adder.keep_flags(pelmo::engine::torrent_id(st.info_hashes), flags, mask);
}

void marrowin_webui::start_torrents(webui_reply&, const char* query,
                                    const pelmo::serving::permissions_interface* p) {
  if (!p->allow_start()) return;
  for_each_listed(query, "Resumed torrent {}", [this](const lt::torrent_status& st) {
    pelmo::engine::start_torrent(st.handle);
    keep_flags(st, pelmo::engine::start_flags, pelmo::engine::start_mask);
  });
}

void marrowin_webui::force_start_torrents(webui_reply&, const char* query,
                                          const pelmo::serving::permissions_interface* p) {
  if (!p->allow_start()) return;
  for_each_listed(query, "Force-started torrent {}", [this](const lt::torrent_status& st) {
    st.handle.unset_flags(lt::torrent_flags::auto_managed);
    st.handle.resume();
    keep_flags(st, {}, lt::torrent_flags::auto_managed | lt::torrent_flags::paused);
  });
}

void marrowin_webui::stop_torrents(webui_reply&, const char* query,
                                   const pelmo::serving::permissions_interface* p) {
  if (!p->allow_stop()) return;
  for_each_listed(query, "Paused torrent {}", [this](const lt::torrent_status& st) {
    st.handle.unset_flags(lt::torrent_flags::auto_managed);
    st.handle.pause();
    keep_flags(st, lt::torrent_flags::paused,
               lt::torrent_flags::auto_managed | lt::torrent_flags::paused);
  });
}

void marrowin_webui::recheck_torrents(webui_reply&, const char* query,
                                      const pelmo::serving::permissions_interface* p) {
  if (!p->allow_recheck()) return;
  for_each_listed(query, "Force-recheck torrent {}", [this](const lt::torrent_status& st) {
    const bool started = pelmo::engine::recheck_torrent(st.handle, bool(st.errc));
    m_adder.keep_recheck(pelmo::engine::torrent_id(st.info_hashes), st.handle);
    if (started) keep_flags(st, pelmo::engine::start_flags, pelmo::engine::start_mask);
  });
}

void marrowin_webui::remove_torrents(webui_reply&, const char* query,
                                     const pelmo::serving::permissions_interface* p) {
  if (!p->allow_remove()) return;
  for_each_listed(
      query, "Removed torrent {}",
      [this](const lt::torrent_status& st) {
        m_tasks.report_torrent_removal(st);
        // Gone from the store before the answer: a torrent discarded from the add
        // dialog must not come back there after a crash.
        const std::string waiting = st.handle.status(lt::torrent_handle::query_save_path).save_path;
        pelmo::storage::remove_keeping_files(m_adder, m_ses, st.handle,
                                             pelmo::engine::torrent_id(st.info_hashes));
        pelmo::session::release_waiting_folder(waiting);
      },
      true);
}

void marrowin_webui::remove_torrents_and_data(webui_reply&, const char* query,
                                              const pelmo::serving::permissions_interface* p) {
  if (!p->allow_remove() || !p->allow_remove_data()) return;
  for_each_listed(
      query, nullptr,
      [this](const lt::torrent_status& st) {
        m_tasks.report_torrent_removal(st);
        const std::string waiting = st.handle.status(lt::torrent_handle::query_save_path).save_path;
        pelmo::storage::remove_with_files(m_adder, m_ses, st.handle,
                                          pelmo::engine::torrent_id(st.info_hashes));
        pelmo::session::release_waiting_folder(waiting);
      },
      true);
}

void marrowin_webui::queue_up(webui_reply&, const char* query,
                              const pelmo::serving::permissions_interface* p) {
  if (!p->allow_queue_change()) return;
  for_each_listed(query, nullptr,
                  [](const lt::torrent_status& st) { st.handle.queue_position_up(); });
}

void marrowin_webui::queue_down(webui_reply&, const char* query,
                                const pelmo::serving::permissions_interface* p) {
  if (!p->allow_queue_change()) return;
  for_each_listed(query, nullptr,
                  [](const lt::torrent_status& st) { st.handle.queue_position_down(); });
}

void marrowin_webui::queue_top(webui_reply&, const char* query,
                               const pelmo::serving::permissions_interface* p) {
  if (!p->allow_queue_change()) return;
  for_each_listed(query, nullptr, [](const lt::torrent_status& st) {
    st.handle.queue_position_set(lt::queue_position_t{0});
  });
}

void marrowin_webui::queue_bottom(webui_reply&, const char* query,
                                  const pelmo::serving::permissions_interface* p) {
  if (!p->allow_queue_change()) return;
  for_each_listed(query, nullptr,
                  [](const lt::torrent_status& st) { st.handle.queue_position_bottom(); });
}

void marrowin_webui::set_file_priority(webui_reply&, const char* query,
                                       const pelmo::serving::permissions_interface* p) {
  if (!p->allow_set_file_priority()) return;
  std::string level;
  if (!pelmo::session::read_query_var(query, "p", 10, level)) return;
  // The web UI's levels 0 to 3 are the engine's 0, 2, 4 and 6; anything else (a
  // wrapped byte, text) is refused rather than guessed.
  const std::optional<std::int64_t> wanted = strict_web_int(level);
  if (!wanted || *wanted < 0 || *wanted > max_web_priority) return;
  const lt::download_priority_t priority{static_cast<std::uint8_t>(*wanted * 2)};
  const std::vector<long> indices = file_indices(query);
  for_each_listed(query, nullptr, [&](const lt::torrent_status& st) {
    std::vector<lt::download_priority_t> priorities = st.handle.get_file_priorities();
    for (long index : indices) {
      if (index >= 0 && static_cast<std::size_t>(index) < priorities.size())
        priorities[static_cast<std::size_t>(index)] = priority;
    }
    st.handle.prioritize_files(priorities);
  });
}

void marrowin_webui::open_torrent_folder(webui_reply&, const char* query,
                                         const pelmo::serving::permissions_interface* p) {
  if (!p->allow_open_folder()) return;
  for_each_listed(query, nullptr, [this](const lt::torrent_status& st) {
    const std::shared_ptr<const lt::torrent_info> ti = st.torrent_file.lock();
    if (!st.has_metadata || !ti || !ti->is_valid()) return;
    std::string folder = st.save_path;
    if (ti->num_files() != 1 && !st.name.empty()) folder += "/" + st.name;
    // Only ever hand a folder to the desktop: opening a file could run it.
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) return;
    m_open_folder(folder);
  });
}

}  // namespace pelmo::webui
