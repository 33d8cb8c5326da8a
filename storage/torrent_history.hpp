#pragma once
// In-memory change frames of the torrents the web UI may show: the latest status of
// each, the frame of its last touch and the torrents removed, so that a poller that
// sends back the frame of its previous answer gets only what changed since.
//
// It also gates removals: a torrent whose removal was asked for through
// request_removal() is out of reach (status_of() answers no record, act_on() runs
// nothing) until its removed alert. Engine calls made through act_on() and the
// removal call exclude each other, so no call made that way reaches a torrent
// after its removal was handed to the engine.
//
// Threads: one mutex guards all state; the removal gate is a second lock, always
// taken before it (the alert thread takes it too). handle_alert runs on the thread
// that dispatches alerts; the queries run on any thread (web server workers,
// statistics); the updater runs on its own thread, which the history owns and
// stop() joins.
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/sha1_hash.hpp>
#include <libtorrent/torrent_status.hpp>

#include "engine/alert_dispatcher.hpp"
#include "engine/alert_handlers.hpp"
#include "storage/torrent_adder.hpp"

namespace pelmo::storage {

class torrent_history : public engine::alert_observer {
 public:
  // True for info-hashes to hide.
  using filter_fn = std::function<bool(const lt::sha1_hash&)>;
  // The error to show for a torrent, given the one the engine holds (clear when
  // none) and whether it is in upload mode: one the engine does not hold itself (a
  // torrent stopped for damaged files, a download that stopped writing on a full
  // disk), or a truer cause than the engine's. Called with the history's lock held.
  using error_fn = std::function<lt::error_code(const lt::sha1_hash&, const lt::error_code& engine,
                                                bool upload_mode)>;

  struct add_error {
    lt::error_code error;
    std::string url;  // the link the add was made from
  };

  enum : int {
    updater_none = 0,
    updater_started,
    updater_running,
    updater_halting,
    updater_exited
  };
  static constexpr std::int64_t update_interval_ns = 900'000'000;
  static constexpr std::size_t removal_keep = 1000;
  static constexpr std::int32_t removal_keep_frames = 10;

  // Subscribes and starts the updater thread. A torrent the history removes with
  // its files is dropped from `adder` first; `adder` is first used by an alert of
  // a listed torrent (so it may be built after the history) and must stay valid
  // while alerts are delivered.
  torrent_history(lt::session& ses, engine::alert_dispatcher& dispatcher, torrent_adder& adder);
  // Stops the updater when the owner has not.
  ~torrent_history() override;
  torrent_history(const torrent_history&) = delete;
  torrent_history& operator=(const torrent_history&) = delete;

  // Ends and joins the updater; it does not start again.
  void stop();

  std::int32_t current_frame();
  // Records touched after `frame`, most recent first: those waiting in the add
  // dialog go to `pending_dialog`, the others to `updated`.
  void updated_since(std::int32_t frame, std::vector<lt::torrent_status>& updated,
                     std::vector<lt::torrent_status>& pending_dialog);
  // Info-hashes removed after `frame`, newest first, leaving out torrents recorded
  // after it.
  void removed_since(std::int32_t frame, std::vector<lt::sha1_hash>& removed);
  // The part of a torrent's status that callers read (the list rows, the actions
  // and their checks), kept instead of the whole status: 10,000 torrents are
  // listed.
  struct compact_status {
    lt::torrent_handle handle;
    lt::info_hash_t info_hashes;
    std::weak_ptr<const lt::torrent_info> torrent_file;
    std::string name;
    std::string save_path;
    lt::error_code errc;
    std::int64_t total_wanted_done = 0;
    std::int64_t total_wanted = 0;
    std::int64_t all_time_upload = 0;
    std::int64_t all_time_download = 0;
    std::time_t added_time = 0;
    std::time_t completed_time = 0;
    lt::seconds active_duration{0};
    lt::seconds finished_duration{0};
    lt::seconds seeding_duration{0};
    lt::torrent_flags_t flags;
    float progress = 0.f;
    int progress_ppm = 0;
    int download_payload_rate = 0;
    int upload_payload_rate = 0;
    int num_seeds = 0;
    int num_peers = 0;
    int list_seeds = 0;
    int list_peers = 0;
    int distributed_full_copies = 0;
    int distributed_fraction = 0;
    lt::queue_position_t queue_position{};
    lt::torrent_status::state_t state = lt::torrent_status::checking_resume_data;
    bool is_seeding = false;
    bool is_finished = false;
    bool has_metadata = false;
  };
  // The status `c` stands for; into `st` reuses its storage.
  static lt::torrent_status expand(const compact_status& c);
  static void expand(const compact_status& c, lt::torrent_status& st);
  // What a poller needs first, taken under one lock: the frame to hand out, the
  // removals since `frame` and how many records visit_changes() will find. The
  // rows are visited afterwards, up to the frame handed out: whatever changes in
  // between is stamped after it and comes with the next poll, so nothing falls
  // between the lists and the frame; a row touched in between is in both.
  struct changes {
    std::vector<lt::sha1_hash> removed;  // as removed_since
    std::int32_t frame = 0;              // as current_frame
    std::size_t updated = 0;             // records outside the add dialog
    std::size_t pending_dialog = 0;      // records waiting in the add dialog
  };
  changes changes_since(std::int32_t frame);
  // Gets a listed torrent's status with its error (the record's own, or one the
  // engine does not hold). The status is one object reused for every record (its
  // texts keep their storage): valid only during the call. Runs under the
  // history's lock: it must not call back into the history.
  using visit_fn = std::function<void(const lt::torrent_status& st)>;
  // Visits, most recent first, the records touched after `since` that were
  // recorded no later than `until`, either those waiting in the add dialog or the
  // others. A record touched again after `until` is visited too (the next poll
  // sends it again): with `since` 0 every torrent listed at `until` is visited.
  // One recorded after `until` is left for the next poll, which alone would hear
  // of its removal.
  void visit_changes(std::int32_t since, std::int32_t until, bool pending_dialog,
                     const visit_fn& visit);
  // Called after each of the four queries above has let go of the lock; tests
  // use it to land events between a poller's calls.
  void set_query_hook(std::function<void()> hook);
  // A default status when there is no record or the filter hides it.
  lt::torrent_status status_of(const lt::sha1_hash& info_hash);
  // The metadata and save path recorded for `h`, without a wait on the engine;
  // false without a record of this very handle or without metadata in it.
  bool location_of(const lt::torrent_handle& h, std::shared_ptr<const lt::torrent_info>& info,
                   std::string& save_path);
  void take_add_errors(std::vector<add_error>& out);
  // A failed add the engine never saw (a URL that could not be fetched, a link
  // that could not be read), listed with the engine's own failed adds.
  void record_add_error(lt::error_code error, std::string url);

  // Runs `step` when `st` is still the listed torrent (same handle) and its
  // removal was not asked for; false otherwise. Removals wait while it runs.
  bool act_on(const lt::torrent_status& st, const std::function<void()>& step);
  // Like act_on(), and marks the torrent as being removed before `remove` runs
  // (it hands the removal to the engine). An exception from `remove` clears the
  // mark again and propagates.
  bool request_removal(const lt::torrent_status& st, const std::function<void()>& remove);
  bool removal_requested(const lt::sha1_hash& info_hash);
  void set_filter(filter_fn filter);
  void set_error_source(error_fn source);

  void handle_alert(const lt::alert* a) override;

 private:
  static compact_status compact(const lt::torrent_status& st);
  // What the engine holds right after the add, from the add's own parameters;
  // false when they cannot tell (the next state update brings the rest).
  static bool compact_of_added(const lt::add_torrent_alert& added, compact_status& out);
  // The wanted and held bytes of an add with metadata.
  static void sizes_of_added(const lt::add_torrent_params& p, compact_status& out);

  struct record {
    std::int32_t touched;
    compact_status status;
    std::int32_t recorded;
    bool pending_dialog;
    lt::sha1_hash id;
  };
  struct removal {
    std::int32_t removed;
    std::int32_t recorded;
    lt::sha1_hash id;
  };

  std::int32_t current_frame_locked();
  // Calls `visit(record)` for the records touched after `since` and recorded no
  // later than `until` that are not hidden, most recent first.
  template <typename Visit>
  void visit_touched_locked(std::int32_t since, std::int32_t until, const Visit& visit) const;
  void removed_since_locked(std::int32_t frame, std::vector<lt::sha1_hash>& removed) const;
  void after_query();
  void start_updater();
  void updater_main();
  bool hidden_locked(const lt::sha1_hash& id) const;
  bool current_locked(const lt::torrent_status& st, const lt::sha1_hash& id) const;
  // The record's error as callers get it (or one the engine does not hold).
  lt::error_code error_locked(const record& r) const;
  void touch_locked(std::list<record>::iterator it, std::int32_t frame);
  void trim_removals_locked();
  void on_added(const lt::add_torrent_alert& added);
  void on_removed(const lt::torrent_removed_alert& removed);
  void on_state_update(const lt::state_update_alert& update);
  void on_storage_moved(const lt::storage_moved_alert& moved);
  void on_storage_move_failed(const lt::storage_moved_failed_alert& failed);

  std::mutex m_mutex;
  std::condition_variable m_cv;
  int m_updater_status = updater_none;
  std::thread m_updater;
  bool m_stopping = false;
  // Counts state updates so the updater knows its request was answered.
  std::uint64_t m_state_updates = 0;

  // Touch order, oldest first, plus a hashed index into it.
  std::list<record> m_records;
  std::unordered_map<lt::sha1_hash, std::list<record>::iterator> m_index;
  std::deque<removal> m_removals;  // newest at the front
  std::vector<add_error> m_add_errors;
  // Asked to be removed, removed alert not seen yet.
  std::unordered_set<lt::sha1_hash> m_removing;
  // Shared by act_on(), exclusive for request_removal().
  std::shared_mutex m_removal_gate;

  engine::alert_dispatcher& m_dispatcher;
  engine::alert_handlers m_alerts;
  lt::session& m_session;
  torrent_adder& m_adder;
  filter_fn m_filter;
  error_fn m_error_source;
  std::function<void()> m_query_hook;
  std::int32_t m_frame = 1;
  bool m_changed = false;
};

}  // namespace pelmo::storage
