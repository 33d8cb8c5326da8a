#pragma once
// The background update's task as the settings keep it: one record under the
// "bg_task_" keys, and the installer waiting to run under the "bg_install_pending_"
// keys. bg_task_store holds the task's record for the service: every change is
// saved at once, and the task's state moves only through next_bg_task_state().
//
// Threads: any; m_mutex guards the record and is a leaf (only the settings store,
// whose change callbacks take no lock of ours, is called under it).
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "storage/save_settings_interface.hpp"

namespace pelmo::update {

// The task's state, as "bg_task_state" stores it.
enum class bg_task_state {
  none,         // no task, or one whose state text is unknown
  downloading,  // the torrent is added and downloads (or waits for its metadata)
  verifying,    // the download is complete: the installer is copied and checked apart
  ready,        // the installer is staged; the torrent seeds
  seeding,      // the version is not newer than the running one: only seeded
  failed,       // the task failed; it is cleared right after
};

// What moves the task from one state to the next.
enum class bg_task_event {
  task_added,         // a new task's torrent is added
  metadata_received,  // its torrent received its metadata (again, after a re-add)
  not_newer,          // the download is complete, but its version is not newer
  download_finished,  // the download is complete: the staging begins
  recovery_needed,    // a ready task's staged installer is gone or not the one
  staged,             // the staging succeeded
  failed,             // anything that ends the task as a failure
  cleared,            // the task ends
};

// The state `event` moves the task to from `state`; none when the event does
// nothing there (a complete download of a task already ready or seeding, a
// recovery of a task that is not ready, a staging result for a task no longer
// verifying).
std::optional<bg_task_state> next_bg_task_state(bg_task_state state, bg_task_event event);

// The task record under the "bg_task_" keys. A missing key reads as the default
// below (the expected file as bg_update_expected_file_name()), a state text that
// is none of the known ones as none, numbers out of their range as the nearest.
struct bg_task_record {
  std::string version;    // empty: no task
  std::string info_hash;  // 40 lower-case hexadecimal digits
  std::string magnet;
  std::string save_path;
  std::string expected_file;  // the installer inside save_path
  bg_task_state state = bg_task_state::none;
  std::int32_t webseed_delay_seconds = 300;  // negative: web seeds never come back
  std::int64_t seed_started_at = 0;          // seconds since 1970; 0 while not seeding
  std::int32_t rollout = 0;                  // recorded only
  bool debug_show_in_ui = false;

  static bg_task_record load(const pelmo::storage::save_settings_interface& settings);
  void save(pelmo::storage::save_settings_interface& settings) const;
};

// The installer waiting to run, under the "bg_install_pending_" keys.
struct bg_install_pending {
  std::string source;  // "bg" or "http"
  std::string version;
  std::string info_hash;        // of the task that produced it; empty for "http"
  std::int64_t started_at = 0;  // when it became ready

  static bg_install_pending load(const pelmo::storage::save_settings_interface& settings);
  void save(pelmo::storage::save_settings_interface& settings) const;
};

std::string bg_update_expected_file_name();

class bg_task_store {
 public:
  // `settings` outlives the store.
  explicit bg_task_store(pelmo::storage::save_settings_interface& settings)
      : m_settings(settings) {}
  bg_task_store(const bg_task_store&) = delete;
  bg_task_store& operator=(const bg_task_store&) = delete;

  // Reads the record from the settings.
  void load();
  // A copy of the record.
  bg_task_record get() const;
  // Whether the task is `version` of `info_hash`, in `state`.
  bool is(const std::string& version, const std::string& info_hash, bg_task_state state) const;
  // Changes fields other than the state and saves the record.
  void change(const std::function<void(bg_task_record&)>& change);
  // Moves the state by `event` (and applies `also` with it) and saves the record;
  // false, with nothing changed, when the event does nothing in the current state.
  bool move(bg_task_event event, const std::function<void(bg_task_record&)>& also = {});
  // A new task: `task` (its state left aside) replaces the record, in `downloading`.
  void begin(bg_task_record task);
  // Forgets the task: the record is the empty one.
  void clear();

 private:
  pelmo::storage::save_settings_interface& m_settings;
  mutable std::mutex m_mutex;
  bg_task_record m_record;  // guarded by m_mutex; as saved
};

}  // namespace pelmo::update
