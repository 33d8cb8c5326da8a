/*
 * Keeps an in-memory list of torrent records in touch order (oldest first) with a hash index into
 * it, fed by engine alerts: an add creates a record from the add's own parameters, a state update
 * starts a new frame and replaces the statuses it carries, and a removal moves the record into a
 * newest-first deque of removals. Pollers read what was touched after a frame they were handed,
 * and current_frame_locked moves the frame only when something changed since, so events stamped
 * m_frame + 1 are never lost. An updater thread asks the session for state updates at an interval
 * and waits for each answer, counted in m_state_updates, before pausing. act_on and
 * request_removal order engine calls against removals through a shared/exclusive gate, taken
 * before m_mutex. All state sits under m_mutex, and the query hook runs only after it is released.
 */
#include "storage/torrent_history.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <limits>
#include <utility>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/error.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_info.hpp>

#include "engine/torrent_handle_helpers.hpp"
#include "engine/torrent_id.hpp"
#include "storage/torrent_tags.hpp"

namespace pelmo::storage {

namespace {

// The id of the torrent behind `h`; false when it is gone.
bool id_of(const lt::torrent_handle& h, lt::sha1_hash& id) {
  return engine::if_alive([&] { id = engine::torrent_id(h); });
}

// What the web UI shows for a failed add: the link it was made from, else a magnet
// link built from what the add knew.
std::string link_text(const lt::add_torrent_params& p) {
#if TORRENT_ABI_VERSION == 1
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  if (!p.url.empty()) return p.url;
#pragma GCC diagnostic pop
#endif
  return lt::make_magnet_uri(p);
}

}  // namespace

torrent_history::torrent_history(lt::session& ses, engine::alert_dispatcher& dispatcher,
                                 torrent_adder& adder)
    : m_dispatcher(dispatcher), m_session(ses), m_adder(adder) {
  // Handlers go into m_alerts before subscribing, so no alert can arrive before they exist.
  m_alerts.on<lt::add_torrent_alert>([this](const lt::add_torrent_alert& a) { on_added(a); });
  m_alerts.on<lt::torrent_removed_alert>(
      [this](const lt::torrent_removed_alert& a) { on_removed(a); });
  m_alerts.on<lt::state_update_alert>(
      [this](const lt::state_update_alert& a) { on_state_update(a); });
  m_alerts.on<lt::storage_moved_alert>(
      [this](const lt::storage_moved_alert& a) { on_storage_moved(a); });
  m_alerts.on<lt::storage_moved_failed_alert>(
      [this](const lt::storage_moved_failed_alert& a) { on_storage_move_failed(a); });
  m_dispatcher.subscribe(this, m_alerts);
  // Started last, once the session reference and the handlers are in place, since the updater
  // calls into the session at once.
  start_updater();
}

torrent_history::~torrent_history() {
  // Unsubscribed before stop(), so no alert handler runs on this object while the updater is
  // joined or after it.
  m_dispatcher.unsubscribe(this);
  stop();
}

void torrent_history::start_updater() {
  std::lock_guard<std::mutex> l(m_mutex);
  // After stop() the status is never updater_none again, so the updater is never restarted.
  if (m_stopping || m_updater_status != updater_none) return;
  m_updater = std::thread([this] { updater_main(); });
  m_updater_status = updater_started;
}

void torrent_history::stop() {
  {
    std::lock_guard<std::mutex> l(m_mutex);
    m_stopping = true;
    m_updater_status = updater_halting;
    // Wakes both waits in updater_main; the status change makes their predicates true.
    m_cv.notify_all();
  }
  // Joined without the lock, since the updater needs m_mutex to leave its waits.
  if (m_updater.joinable()) m_updater.join();
  std::lock_guard<std::mutex> l(m_mutex);
  m_updater_status = updater_exited;
  m_updater = std::thread();
}

void torrent_history::updater_main() {
  using clock = std::chrono::steady_clock;
  const auto interval = std::chrono::nanoseconds(update_interval_ns);
  std::unique_lock<std::mutex> l(m_mutex);
  // When stop() ran between the thread's start and this lock, the status is already
  // updater_halting and the thread exits at once.
  if (m_updater_status != updater_started) return;
  m_updater_status = updater_running;
  // Set one interval back so that the first pass sends a request immediately.
  auto last_request = clock::now() - interval;
  while (m_updater_status == updater_running) {
    const auto now = clock::now();
    if (now - last_request >= interval) {
      const std::uint64_t seen = m_state_updates;
      try {
        // Called with m_mutex held; the answer comes later as an alert, and the wait below
        // releases the lock so on_state_update can take it.
        m_session.post_torrent_updates();
      } catch (const lt::system_error&) {
        // The session is going away; wait for stop().
      }
      // Waits for the answer (the counter moves past `seen`) or for stop(); when the session never
      // answers, only stop() ends this wait.
      m_cv.wait(l, [&] { return m_updater_status != updater_running || m_state_updates != seen; });
      last_request = now;
    }
    if (m_updater_status != updater_running) break;
    // The pause between requests; stop() cuts it short.
    const auto until = clock::now() + interval;
    // The pause starts after the answer, so with a 0.9 s interval and an answer taking 0.2 s,
    // requests are about 1.1 s apart.
    m_cv.wait_until(l, until, [&] { return m_updater_status != updater_running; });
  }
  m_updater_status = updater_exited;
}

template <typename Visit>
void torrent_history::visit_touched_locked(std::int32_t since, std::int32_t until,
                                           const Visit& visit) const {
  // Every touch stamps a frame no lower than any earlier one and moves the record to the end, so
  // walking back from the end can stop at the first record touched at or before `since`.
  for (auto it = m_records.rbegin(); it != m_records.rend() && it->touched > since; ++it) {
    // A record recorded after `until` is skipped without ending the walk, since older-touched
    // records behind it may still qualify.
    if (it->recorded > until || hidden_locked(it->id)) continue;
    visit(*it);
  }
}

std::int32_t torrent_history::current_frame() {
  std::int32_t frame;
  {
    std::lock_guard<std::mutex> l(m_mutex);
    frame = current_frame_locked();
  }
  // Outside the lock, as in every query, so the hook may call back into the history.
  after_query();
  return frame;
}

void torrent_history::updated_since(std::int32_t frame, std::vector<lt::torrent_status>& updated,
                                    std::vector<lt::torrent_status>& pending_dialog) {
  {
    std::lock_guard<std::mutex> l(m_mutex);
    visit_touched_locked(frame, std::numeric_limits<std::int32_t>::max(), [&](const record& r) {
      std::vector<lt::torrent_status>& out = r.pending_dialog ? pending_dialog : updated;
      out.push_back(expand(r.status));
      // Set after expand, so the error source can override the engine's error.
      out.back().errc = error_locked(r);
    });
  }
  after_query();
}

void torrent_history::removed_since(std::int32_t frame, std::vector<lt::sha1_hash>& removed) {
  removed.clear();
  {
    std::lock_guard<std::mutex> l(m_mutex);
    removed_since_locked(frame, removed);
  }
  after_query();
}

torrent_history::changes torrent_history::changes_since(std::int32_t frame) {
  changes out;
  {
    std::lock_guard<std::mutex> l(m_mutex);
    out.frame = current_frame_locked();
    visit_touched_locked(frame, out.frame, [&](const record& r) {
      ++(r.pending_dialog ? out.pending_dialog : out.updated);
    });
    removed_since_locked(frame, out.removed);
  }
  after_query();
  return out;
}

void torrent_history::visit_changes(std::int32_t since, std::int32_t until, bool pending_dialog,
                                    const visit_fn& visit) {
  // Made once outside the lock and overwritten per record; fields a compact status does not keep
  // stay at their blank values.
  lt::torrent_status st = engine::blank_torrent_status();
  {
    std::lock_guard<std::mutex> l(m_mutex);
    visit_touched_locked(since, until, [&](const record& r) {
      if (r.pending_dialog != pending_dialog) return;
      expand(r.status, st);
      st.errc = error_locked(r);
      visit(st);
    });
  }
  after_query();
}

void torrent_history::set_query_hook(std::function<void()> hook) {
  std::lock_guard<std::mutex> l(m_mutex);
  m_query_hook = std::move(hook);
}

void torrent_history::after_query() {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> l(m_mutex);
    hook = m_query_hook;
  }
  // The hook is copied under the lock and called without it, so it may use the history's queries.
  if (hook) hook();
}

std::int32_t torrent_history::current_frame_locked() {
  // Example: m_frame is 5 and an add is stamped 6, setting m_changed; this hands out 6, and the
  // next event is stamped 7, so a poller holding 6 gets it and not the add again.
  if (m_changed) {
    ++m_frame;
    m_changed = false;
  }
  return m_frame;
}

void torrent_history::removed_since_locked(std::int32_t frame,
                                           std::vector<lt::sha1_hash>& removed) const {
  for (const removal& r : m_removals) {
    // Removals are newest first, so the walk stops at the first one at or before `frame`.
    if (r.removed <= frame) break;
    // The caller never saw this one.
    if (r.recorded > frame) continue;
    removed.push_back(r.id);
  }
}

lt::torrent_status torrent_history::status_of(const lt::sha1_hash& info_hash) {
  std::lock_guard<std::mutex> l(m_mutex);
  auto it = m_index.find(info_hash);
  // A torrent whose removal was asked for reads as absent even while its record remains.
  if (it == m_index.end() || hidden_locked(info_hash) || m_removing.count(info_hash) != 0)
    return engine::blank_torrent_status();
  lt::torrent_status st = expand(it->second->status);
  st.errc = error_locked(*it->second);
  return st;
}

bool torrent_history::location_of(const lt::torrent_handle& h,
                                  std::shared_ptr<const lt::torrent_info>& info,
                                  std::string& save_path) {
  lt::sha1_hash id;
  if (!id_of(h, id)) return false;
  std::lock_guard<std::mutex> l(m_mutex);
  auto it = m_index.find(id);
  // Comparing the handle ensures the record belongs to this add, not to a later add of the same
  // hash.
  if (it == m_index.end() || it->second->status.handle != h) return false;
  // The metadata is held weakly in the record, so it can be gone even while the record stays.
  info = it->second->status.torrent_file.lock();
  if (!info) return false;
  save_path = it->second->status.save_path;
  return true;
}

bool torrent_history::current_locked(const lt::torrent_status& st, const lt::sha1_hash& id) const {
  if (m_removing.count(id) != 0) return false;
  auto it = m_index.find(id);
  // Another torrent of the same hash added after a removal has another handle.
  return it != m_index.end() && it->second->status.handle == st.handle;
}

bool torrent_history::act_on(const lt::torrent_status& st, const std::function<void()>& step) {
  const lt::sha1_hash id = engine::torrent_id(st.info_hashes);
  // The gate comes before m_mutex, per the lock order; holding it shared across step() makes
  // request_removal wait until step() returns, so step() must not call request_removal itself.
  std::shared_lock<std::shared_mutex> gate(m_removal_gate);
  {
    std::lock_guard<std::mutex> l(m_mutex);
    // m_mutex is released before step() runs, so step() can read the history.
    if (!current_locked(st, id)) return false;
  }
  step();
  return true;
}

bool torrent_history::request_removal(const lt::torrent_status& st,
                                      const std::function<void()>& remove) {
  const lt::sha1_hash id = engine::torrent_id(st.info_hashes);
  // Exclusive: waits out running act_on steps and keeps new ones out until remove() returns.
  std::unique_lock<std::shared_mutex> gate(m_removal_gate);
  {
    std::lock_guard<std::mutex> l(m_mutex);
    if (!current_locked(st, id)) return false;
    // Marked before remove() runs, so a removed alert arriving during the call clears the mark,
    // and status_of() hides the torrent from then on.
    m_removing.insert(id);
  }
  try {
    remove();
  } catch (...) {
    std::lock_guard<std::mutex> l(m_mutex);
    // Without this, a failed removal would leave the torrent unreachable through act_on() for
    // good.
    m_removing.erase(id);
    throw;
  }
  return true;
}

bool torrent_history::removal_requested(const lt::sha1_hash& info_hash) {
  std::lock_guard<std::mutex> l(m_mutex);
  return m_removing.count(info_hash) != 0;
}

void torrent_history::take_add_errors(std::vector<add_error>& out) {
  std::lock_guard<std::mutex> l(m_mutex);
  out = std::move(m_add_errors);
  // A moved-from vector is only valid-but-unspecified; clear() makes sure it is empty.
  m_add_errors.clear();
}

void torrent_history::record_add_error(lt::error_code error, std::string url) {
  std::lock_guard<std::mutex> l(m_mutex);
  m_add_errors.push_back(add_error{error, std::move(url)});
}

void torrent_history::set_filter(filter_fn filter) {
  std::lock_guard<std::mutex> l(m_mutex);
  m_filter = std::move(filter);
}

bool torrent_history::hidden_locked(const lt::sha1_hash& id) const {
  // With no filter set, nothing is hidden.
  return m_filter && m_filter(id);
}

void torrent_history::set_error_source(error_fn source) {
  std::lock_guard<std::mutex> l(m_mutex);
  m_error_source = std::move(source);
}

namespace {

// The fields a compact status keeps, copied by name in either direction.
template <typename From, typename To>
void copy_kept_fields(const From& from, To& to) {
  // The same template serves both directions because the member names match in both types; a field
  // added to compact_status needs its line here to be carried.
  to.handle = from.handle;
  to.info_hashes = from.info_hashes;
  to.torrent_file = from.torrent_file;
  to.name = from.name;
  to.save_path = from.save_path;
  to.errc = from.errc;
  to.total_wanted_done = from.total_wanted_done;
  to.total_wanted = from.total_wanted;
  to.all_time_upload = from.all_time_upload;
  to.all_time_download = from.all_time_download;
  to.added_time = from.added_time;
  to.completed_time = from.completed_time;
  to.active_duration = from.active_duration;
  to.finished_duration = from.finished_duration;
  to.seeding_duration = from.seeding_duration;
  to.flags = from.flags;
  to.progress = from.progress;
  to.progress_ppm = from.progress_ppm;
  to.download_payload_rate = from.download_payload_rate;
  to.upload_payload_rate = from.upload_payload_rate;
  to.num_seeds = from.num_seeds;
  to.num_peers = from.num_peers;
  to.list_seeds = from.list_seeds;
  to.list_peers = from.list_peers;
  to.distributed_full_copies = from.distributed_full_copies;
  to.distributed_fraction = from.distributed_fraction;
  to.queue_position = from.queue_position;
  to.state = from.state;
  to.is_seeding = from.is_seeding;
  to.is_finished = from.is_finished;
  to.has_metadata = from.has_metadata;
}

}  // namespace

torrent_history::compact_status torrent_history::compact(const lt::torrent_status& st) {
  compact_status c;
  copy_kept_fields(st, c);
  return c;
}

lt::torrent_status torrent_history::expand(const compact_status& c) {
  // Starts from a blank status, so fields not kept get defaults rather than garbage.
  lt::torrent_status st = engine::blank_torrent_status();
  copy_kept_fields(c, st);
  return st;
}

void torrent_history::expand(const compact_status& c, lt::torrent_status& st) {
  copy_kept_fields(c, st);
}

bool torrent_history::compact_of_added(const lt::add_torrent_alert& added, compact_status& c) {
  const lt::add_torrent_params& p = added.params;
  // The engine makes a relative save path absolute against its working folder at
  // that moment; only an absolute one is known to be what it holds.
  if (p.save_path.empty() || p.save_path.front() != '/') return false;
  const bool has_metadata = p.ti && p.ti->is_valid();
  c.handle = added.handle;
  // With metadata, the hashes come from the torrent file; otherwise from what the add itself gave
  // (a magnet's).
  c.info_hashes = has_metadata ? p.ti->info_hashes() : p.info_hashes;
  // Returning false here makes on_added fall back to the live status from the engine.
  if (!c.info_hashes.has_v1() && !c.info_hashes.has_v2()) return false;
  if (has_metadata) c.torrent_file = p.ti;
  c.name = has_metadata ? p.ti->name() : p.name;
  c.save_path = p.save_path;
  c.all_time_upload = p.total_uploaded;
  c.all_time_download = p.total_downloaded;
  // An add without an added time is stamped now.
  c.added_time = p.added_time != 0 ? p.added_time : std::time(nullptr);
  c.completed_time = p.completed_time;
  // Only this subset of the add's flags is carried into the record; other bits of p.flags are
  // dropped.
  c.flags = p.flags & (lt::torrent_flags::seed_mode | lt::torrent_flags::upload_mode |
                       lt::torrent_flags::share_mode | lt::torrent_flags::apply_ip_filter |
                       lt::torrent_flags::paused | lt::torrent_flags::auto_managed |
                       lt::torrent_flags::super_seeding | lt::torrent_flags::sequential_download |
                       lt::torrent_flags::stop_when_ready | lt::torrent_flags::disable_dht |
                       lt::torrent_flags::disable_lsd | lt::torrent_flags::disable_pex);
  // Unknown until the first state update brings the real queue position.
  c.queue_position = lt::queue_position_t{-1};
  // Resume data is checked first; a new torrent starts at once.
  c.state = !has_metadata           ? lt::torrent_status::downloading_metadata
            : p.have_pieces.empty() ? lt::torrent_status::downloading
                                    : lt::torrent_status::checking_resume_data;
  c.has_metadata = has_metadata;
  // Without metadata, total_wanted and total_wanted_done stay 0.
  if (has_metadata) sizes_of_added(p, c);
  return true;
}

void torrent_history::sizes_of_added(const lt::add_torrent_params& p, compact_status& c) {
  // Until the engine's first report the row must not read as complete: nothing
  // wanted and nothing done would say "nothing left".
  const lt::file_storage& files = p.ti->files();
  for (const lt::file_index_t f : files.file_range()) {
    // When file_priorities is shorter than the file list, the files past its end count as wanted;
    // pad files never count.
    const bool skipped = static_cast<std::size_t>(static_cast<int>(f)) < p.file_priorities.size() &&
                         p.file_priorities[f] == lt::dont_download;
    if (!files.pad_file_at(f) && !skipped) c.total_wanted += files.file_size(f);
  }
  const int pieces = files.num_pieces();
  if (pieces == 0 || p.have_pieces.empty()) return;
  std::int64_t done = static_cast<std::int64_t>(p.have_pieces.count()) * files.piece_length();
  const lt::piece_index_t last = files.last_piece();
  // Example: 3 pieces held of length 16384, the last one among them and 1000 bytes long: done =
  // 49152 − 15384 = 33768.
  if (p.have_pieces.size() > static_cast<int>(last) && p.have_pieces[last])
    done -= files.piece_length() - files.piece_size(last);
  // Held pieces can span skipped files and pad bytes, so done may exceed what is wanted; it is
  // capped.
  c.total_wanted_done = std::min(done, c.total_wanted);
}

lt::error_code torrent_history::error_locked(const record& r) const {
  if (!m_error_source) return r.status.errc;
  // The upload-mode flag comes from the record's kept flags, not from a live status.
  return m_error_source(r.id, r.status.errc,
                        static_cast<bool>(r.status.flags & lt::torrent_flags::upload_mode));
}

void torrent_history::touch_locked(std::list<record>::iterator it, std::int32_t frame) {
  it->touched = frame;
  // splice moves the node without copying, and m_index's iterators stay valid because splice does
  // not invalidate them.
  m_records.splice(m_records.end(), m_records, it);
}

void torrent_history::trim_removals_locked() {
  // Trims only while more than 1000 are kept and the oldest is over 10 frames old: at m_frame 50 a
  // removal at 39 may go, one at 40 stays.
  while (m_removals.size() > removal_keep &&
         m_removals.back().removed < m_frame - removal_keep_frames) {
    m_removals.pop_back();
  }
}

void torrent_history::handle_alert(const lt::alert* a) { m_alerts.handle(a); }

void torrent_history::on_added(const lt::add_torrent_alert& added) {
  const torrent_tag tag = tag_of(added.params.userdata);
  if (added.error) {
    // A failed hidden update is not shown among the add errors.
    if (tag != torrent_tags::hidden_update) record_add_error(added.error, link_text(added.params));
    return;
  }
  if (tag == torrent_tags::hidden_update) return;

  // From the add's own parameters: a status read here would wait behind every add
  // still queued in the engine. The next state update brings the rest. A hidden
  // torrent added again by the user is the one already in the session, which the
  // parameters of this add do not describe.
  compact_status st;
  bool known = compact_of_added(added, st);
  if (known) {
    std::lock_guard<std::mutex> l(m_mutex);
    // A hidden torrent's record comes from the live status instead, per the comment above.
    known = !hidden_locked(engine::torrent_id(st.info_hashes));
  }
  if (!known) {
    // When the torrent is already gone, nothing is recorded.
    std::optional<lt::torrent_status> alive = engine::status_if_alive(added.handle);
    if (!alive) return;
    st = compact(*alive);
  }
  const lt::sha1_hash id = engine::torrent_id(st.info_hashes);
  // A user's add is listed even while the hidden update task holds the same content.
  const bool always = is_user_add(tag);

  std::lock_guard<std::mutex> l(m_mutex);
  // A torrent added again is a new one; a removal the engine dropped (the
  // torrent was already gone) leaves no mark on it.
  m_removing.erase(id);
  if (!always && hidden_locked(id)) return;
  // An already listed torrent keeps its record; a duplicate add changes nothing.
  if (m_index.count(id) != 0) return;
  // Stamped m_frame + 1 both as touched and recorded, so a poller holding m_frame gets it, and
  // m_changed makes the next handed-out frame cover it.
  const std::int32_t next = m_frame + 1;
  m_records.push_back(record{next, std::move(st), next, tag == torrent_tags::webui_dialog, id});
  // The iterator to the new last node stays valid until the record is erased.
  m_index.emplace(id, std::prev(m_records.end()));
  m_changed = true;
}

void torrent_history::on_removed(const lt::torrent_removed_alert& removed) {
  const lt::sha1_hash id = engine::torrent_id(removed.info_hashes);
  std::lock_guard<std::mutex> l(m_mutex);
  // The mark is cleared even when no record exists, since the removal is done.
  m_removing.erase(id);
  auto it = m_index.find(id);
  if (it == m_index.end()) return;
  // Keeps the record's recorded frame, so removed_since can leave out torrents a poller never saw.
  m_removals.push_front(removal{m_frame + 1, it->second->recorded, id});
  m_records.erase(it->second);
  m_index.erase(it);
  trim_removals_locked();
  m_changed = true;
}

void torrent_history::on_state_update(const lt::state_update_alert& update) {
  std::lock_guard<std::mutex> l(m_mutex);
  ++m_frame;
  // Events before this update were stamped old m_frame + 1, which equals the new frame, so handing
  // it out covers them and no extra bump is needed.
  m_changed = false;
  for (const lt::torrent_status& st : update.status) {
    const lt::sha1_hash id = engine::torrent_id(st.info_hashes);
    auto it = m_index.find(id);
    // Torrents not listed yet, or hidden, are ignored; their add alert creates the record.
    if (it == m_index.end() || hidden_locked(id)) continue;
    it->second->status = compact(st);
    touch_locked(it->second, m_frame);
  }
  ++m_state_updates;
  // Wakes the updater, which waits for m_state_updates to move.
  m_cv.notify_all();
}

void torrent_history::on_storage_moved(const lt::storage_moved_alert& moved) {
  lt::sha1_hash id;
  if (!id_of(moved.handle, id)) return;
  std::lock_guard<std::mutex> l(m_mutex);
  auto it = m_index.find(id);
  // Only a record waiting in the add dialog changes here.
  if (it == m_index.end() || !it->second->pending_dialog) return;
  it->second->pending_dialog = false;
  // Stamped like every event between two counter moves, so that a poller holding
  // the present frame still hears of it.
  touch_locked(it->second, m_frame + 1);
  m_changed = true;
}

void torrent_history::on_storage_move_failed(const lt::storage_moved_failed_alert& failed) {
  const lt::torrent_handle& h = failed.handle;
  lt::sha1_hash id;
  if (!id_of(h, id)) return;
  lt::torrent_status listed = engine::blank_torrent_status();
  {
    std::lock_guard<std::mutex> l(m_mutex);
    auto it = m_index.find(id);
    if (it == m_index.end() || !it->second->pending_dialog) return;
    // Copied out, so that request_removal runs without m_mutex, taking the gate first as the lock
    // order requires.
    listed = expand(it->second->status);
  }
  // request_removal returns false without removing when the handle is no longer the listed one or
  // a removal is already asked for; the lambda's references are used only during the call.
  request_removal(listed, [&] { remove_with_files(m_adder, m_session, h, id); });
}

}  // namespace pelmo::storage
