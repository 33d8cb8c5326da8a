#include "storage/save_resume.hpp"

#include <algorithm>
#include <ctime>
#include <utility>

#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_info.hpp>

#include "engine/alert_numbers.hpp"
#include "engine/existing_files.hpp"
#include "engine/left_files.hpp"
#include "engine/torrent_handle_helpers.hpp"
#include "engine/torrent_id.hpp"
#include "session/utf_text.hpp"
#include "storage/torrent_tags.hpp"

namespace pelmo::storage {

save_resume::save_resume(lt::session& ses, std::shared_ptr<spdlog::logger> logger,
                         const std::string& db_path, engine::alert_dispatcher& dispatcher,
                         pelmo::session::steady_clock_fn clock,
                         std::shared_ptr<engine::unsynced_files> unsynced,
                         std::shared_ptr<const engine::held_trackers> trackers)
    : m_session(ses),
      m_logger(std::move(logger)),
      m_dispatcher(dispatcher),
      m_clock(clock ? std::move(clock) : pelmo::session::steady_clock_fn([] {
        return std::chrono::steady_clock::now();
      })),
      m_database(ses, m_logger, db_path, m_clock, std::move(unsynced), m_outstanding),
      m_loader(ses, m_logger, m_database, m_clock),
      m_cursor(m_save_set.end()),
      m_last_periodic(m_clock()),
      m_last_modified(m_last_periodic),
      m_last_progress_check(m_last_periodic),
      m_held_trackers(std::move(trackers)) {
  subscribe_alerts();
  m_session.add_extension(std::make_shared<missing_files_aborter>(m_logger, m_missing));
}

save_resume::~save_resume() { m_dispatcher.unsubscribe(this); }

void save_resume::load_status(load_state& state, std::int32_t& count) {
  m_loader.load_status(state, count);
}

void save_resume::load_all(const lt::add_torrent_params& tmpl,
                           const std::function<void()>& between_pages) {
  PELMO_ASSERT_SERIAL(m_alert_side);
  m_loader.load_all(tmpl, between_pages);
}

bool save_resume::request_resume_data(const lt::torrent_handle& h, bool only_if_modified) {
  const bool asked = engine::if_alive([&] {
    h.save_resume_data(only_if_modified ? lt::torrent_handle::save_info_dict |
                                              lt::torrent_handle::only_if_modified
                                        : lt::torrent_handle::save_info_dict);
  });
  if (!asked) return false;
  ++m_outstanding;
  return true;
}

void save_resume::flush() {
  PELMO_ASSERT_SERIAL(m_alert_side);
  // Only what the engine marks as changed since its last save has anything to
  // write; every other row already holds the torrent's state.
  request_modified();
  m_flushing = true;
}

void save_resume::subscribe_alerts() {
  // Beyond the rotation: a stop, a start or new file priorities are saved at once,
  // so that a crash does not undo them. After flush every torrent has been asked
  // already.
  // The queue pauses and resumes torrents without changing what is stored: the
  // engine tells which ones changed, for all of them at once, after the batch.
  const auto on_change = [this](const lt::torrent_alert& a) {
    if (!m_flushing && m_save_set.count(a.handle) != 0) m_changed.insert(a.handle);
  };
  // A torrent in the add dialog has its files chosen there: kept too.
  const auto on_files_chosen = [this](const lt::torrent_alert& a) {
    if (!m_flushing && (m_save_set.count(a.handle) != 0 || m_excluded.count(a.handle) != 0))
      request_resume_data(a.handle);
  };
  const auto on_complete = [this](const lt::torrent_alert& a) {
    if (m_excluded.count(a.handle) == 0) request_resume_data(a.handle);
  };
  // A restored torrent that the check of its resume data finds finished is as its
  // row says: nothing to save. That check ends after the finish.
  const auto on_finished = [this, on_complete](const lt::torrent_alert& a) {
    if (m_checking.count(a.handle) == 0) on_complete(a);
  };
  // Any other check's result is saved when it ends, whatever the engine marks as
  // changed: a recheck's row holds no pieces until then.
  const auto on_checked = [this](const lt::torrent_alert& a) {
    if (m_fresh.erase(a.handle) != 0) return;
    if (m_checking.erase(a.handle) == 0 && m_excluded.count(a.handle) == 0)
      request_resume_data(a.handle, false);
  };
  m_alerts.on<lt::add_torrent_alert>([this](const lt::add_torrent_alert& a) { on_added(&a); });
  m_alerts.on<lt::torrent_removed_alert>(
      [this](const lt::torrent_removed_alert& a) { return on_removed(&a); });
  // Only drive the periodic step: the statistics come from running torrents, the
  // state updates the torrent history asks for about once a second, so that what
  // changed on stopped torrents is saved too when none runs.
  m_alerts.on_number(engine::alert_numbers::stats,
                     [this](const lt::alert&) { m_statistics_seen = true; });
  m_alerts.on<lt::state_update_alert>([](const lt::state_update_alert&) {});
  m_alerts.on<lt::save_resume_data_alert>(
      [this](const lt::save_resume_data_alert& a) { return on_resume_data(&a); });
  m_alerts.on<lt::save_resume_data_failed_alert>(
      [this](const lt::save_resume_data_failed_alert&) { --m_outstanding; });
  m_alerts.on<lt::metadata_received_alert>(on_complete);
  m_alerts.on<lt::torrent_finished_alert>(on_finished);
  m_alerts.on<lt::torrent_checked_alert>([this, on_checked](const lt::torrent_checked_alert& a) {
    lt::sha1_hash id;
    if (engine::if_alive([&] { id = engine::torrent_id(a.handle); })) m_database.recheck_done(id);
    on_checked(a);
  });
  // A row the engine did not take: the check that follows, now or once the torrent
  // is started, finds what the files hold.
  m_alerts.on<lt::fastresume_rejected_alert>(
      [this](const lt::fastresume_rejected_alert& a) { m_checking.erase(a.handle); });
  m_alerts.on<lt::storage_moved_alert>(
      [this](const lt::storage_moved_alert& a) { on_storage_moved(a); });
  m_alerts.on<lt::storage_moved_failed_alert>(
      [this](const lt::storage_moved_failed_alert& a) { on_move_failed(a); });
  // A torrent removed with its files keeps its row until the deletes are on the disk.
  m_alerts.on<lt::torrent_deleted_alert>([this](const lt::torrent_deleted_alert& a) {
    m_database.files_deleted(a.info_hashes, lt::error_code());
  });
  // One without metadata has no files: its deletes fail with no error.
  m_alerts.on<lt::torrent_delete_failed_alert>([this](const lt::torrent_delete_failed_alert& a) {
    m_database.files_deleted(a.info_hashes, a.error);
  });
  m_alerts.on<lt::state_changed_alert>([this](const lt::state_changed_alert& a) {
    if (a.state == lt::torrent_status::checking_files) m_fresh.erase(a.handle);
  });
  m_alerts.on<lt::torrent_paused_alert>(on_change);
  m_alerts.on<lt::torrent_resumed_alert>(on_change);
  m_alerts.on<lt::file_prio_alert>(on_files_chosen);
  m_dispatcher.subscribe(this, m_alerts);
}

void save_resume::handle_alert(const lt::alert* a) {
  PELMO_ASSERT_SERIAL(m_alert_side);
  // A handler that ended early (false) skips the periodic step.
  if (m_alerts.handle(a)) periodic_step();
}

void save_resume::on_added(const lt::add_torrent_alert* added) {
  lt::sha1_hash id = stored_id(added->params);
  if (id.is_all_zeros() && !added->error) id = engine::torrent_id(added->handle);
  const bool restored = m_loader.restored(id);
  if (!added->error) {
    if (tag_of(added->params.userdata) == torrent_tags::webui_dialog) {
      if (m_save_set.count(added->handle) == 0) m_excluded.insert(added->handle);
    } else {
      // A restored torrent has its row; only a change is worth writing. So has one
      // whose add wrote its row from these same parameters (with an absolute save
      // path, as the engine holds it). The add's own parameters describe a new
      // torrent without a wait on the engine; a repeated add of one in the session
      // says nothing about it.
      stored_torrent t;
      if (m_save_set.count(added->handle) == 0 && stored_of_params(added->params, id, t)) {
        const bool written = !restored && m_database.row_written_by_add(id);
        store_torrent(added->handle, t, !restored && !written);
        if (written && t.has_metadata) m_fresh.insert(added->handle);
      } else {
        store_torrent(added->handle, !restored);
      }
      if (restored && added->params.ti) m_checking.insert(added->handle);
    }
  }
  m_database.settle_add(id, static_cast<bool>(added->error),
                        [this](const lt::torrent_handle& h) { return m_excluded.count(h) == 0; });
  m_loader.add_answered();
}

bool save_resume::on_removed(const lt::torrent_removed_alert* removed) {
  const lt::sha1_hash id = engine::torrent_id(removed->info_hashes);
  // One waiting in the add dialog was never saved, but its adder wrote its row.
  if (m_excluded.erase(removed->handle) == 0) {
    auto entry = m_save_set.find(removed->handle);
    if (entry == m_save_set.end()) {
      entry = std::find_if(m_save_set.begin(), m_save_set.end(), [&](const lt::torrent_handle& h) {
        bool same = false;
        engine::if_alive([&] { same = h.is_valid() && engine::torrent_id(h) == id; });
        return same;
      });
    }
    if (entry == m_save_set.end()) return false;
    const bool at_cursor = m_cursor == entry;
    m_saved_pieces.erase(*entry);
    m_changed.erase(*entry);
    m_checking.erase(*entry);
    m_fresh.erase(*entry);
    auto next = m_save_set.erase(entry);
    if (at_cursor) m_cursor = next == m_save_set.end() ? m_save_set.begin() : next;
  }

  return m_database.forget_removed(removed->info_hashes);
}

bool save_resume::on_resume_data(const lt::save_resume_data_alert* saved) {
  lt::add_torrent_params params = saved->params;
  if (m_held_trackers) m_held_trackers->restore(saved->handle, params);
  const lt::sha1_hash id = engine::torrent_id(params.info_hashes);
  m_saved_pieces[saved->handle] = params.have_pieces.count();
  // One in the add dialog keeps the row its adder wrote, or stays without one.
  const bool held = m_excluded.count(saved->handle) != 0;
  return m_database.store_answer(id, saved->handle, std::move(params), held);
}

void save_resume::store_torrent(const lt::torrent_handle& h, bool first) {
  PELMO_ASSERT_SERIAL(m_alert_side);
  const std::optional<lt::torrent_status> alive = engine::status_if_alive(
      h, lt::torrent_handle::query_name | lt::torrent_handle::query_save_path);
  if (!alive) return;
  const lt::torrent_status& st = *alive;
  store_torrent(h, {engine::torrent_id(st.info_hashes), st.name, st.save_path, st.has_metadata},
                first);
}

bool save_resume::stored_of_params(const lt::add_torrent_params& p, const lt::sha1_hash& id,
                                   stored_torrent& out) {
  // The engine makes a relative save path absolute against its working folder at
  // that moment: only an absolute one is known to be what the torrent holds.
  if (p.save_path.empty() || p.save_path.front() != '/') return false;
  const bool has_metadata = p.ti && p.ti->is_valid();
  out = {id, has_metadata ? p.ti->name() : p.name, p.save_path, has_metadata};
  return true;
}

void save_resume::store_torrent(const lt::torrent_handle& h, const stored_torrent& t, bool first) {
  m_logger->info("added torrent: {}", session::printable_log_text(t.name));

  m_excluded.erase(h);
  const bool cursor_at_end = m_cursor == m_save_set.end();
  m_save_set.insert(h);
  if (cursor_at_end) m_cursor = m_save_set.begin();

  if (t.has_metadata) {
    // A restored torrent is what its row holds until something changes it, and
    // a change asks for itself.
    if (first) request_resume_data(h, false);
    return;
  }

  m_database.insert_text_row(t.id, t.name, t.save_path);
}

void save_resume::set_modified_interval(std::chrono::seconds interval) {
  m_modified_interval = interval;
}

int save_resume::progress_worth_saving(int num_pieces) {
  return std::max(1, std::min(64, num_pieces / 20));
}

void save_resume::request_modified(bool grown_only) {
  // One pass over the engine's torrents on its own thread; only the modified ones
  // come back.
  const std::vector<lt::torrent_status> modified = m_session.get_torrent_status(
      [](const lt::torrent_status& st) { return st.need_save_resume; }, lt::status_flags_t{});
  const int asked = request_if_modified(modified, grown_only);
  if (asked > 0)
    m_logger->info("saving resume data of {} {} torrents", asked,
                   grown_only ? "progressing" : "modified");
}

int save_resume::request_if_modified(const std::vector<lt::torrent_status>& statuses,
                                     bool grown_only, bool log_names) {
  int asked = 0;
  for (const lt::torrent_status& st : statuses) {
    // An unchanged torrent would only answer with a refusal.
    if (!st.need_save_resume || m_save_set.count(st.handle) == 0) continue;
    if (grown_only) {
      const auto saved = m_saved_pieces.find(st.handle);
      const int before = saved == m_saved_pieces.end() ? 0 : saved->second;
      if (!st.has_metadata || st.num_pieces - before < progress_worth_saving(st.num_pieces))
        continue;
    }
    if (!request_resume_data(st.handle)) continue;
    ++asked;
    if (log_names)
      m_logger->info("saving resume data for: {}", session::printable_log_text(st.name));
  }
  return asked;
}

std::vector<lt::torrent_status> save_resume::refreshed_status(
    const std::vector<lt::torrent_handle>& handles, lt::status_flags_t flags) {
  std::vector<lt::torrent_status> statuses;
  statuses.reserve(handles.size());
  for (const lt::torrent_handle& h : handles) {
    statuses.push_back(engine::blank_torrent_status());
    statuses.back().handle = h;
  }
  // One call for all of them; a torrent gone meanwhile keeps its blank status.
  m_session.refresh_torrent_status(&statuses, flags);
  return statuses;
}

void save_resume::batch_handled() {
  PELMO_ASSERT_SERIAL(m_alert_side);
  if (!m_changed.empty()) request_changed();
}

void save_resume::request_changed() {
  const std::vector<lt::torrent_handle> changed(m_changed.begin(), m_changed.end());
  m_changed.clear();
  if (m_flushing) return;
  request_if_modified(refreshed_status(changed, lt::status_flags_t{}));
}

void save_resume::periodic_step() {
  if (m_save_set.empty() || m_flushing) return;
  const auto now = m_clock();
  if (now - m_last_modified >= m_modified_interval) {
    m_last_modified = now;
    m_last_progress_check = now;
    m_statistics_seen = false;
    request_modified();
  } else if (m_statistics_seen && now - m_last_progress_check >= progress_check_interval) {
    // A torrent that downloads posts its statistics every second: without any
    // since the last look, none has progressed.
    m_last_progress_check = now;
    m_statistics_seen = false;
    request_modified(true);
  }
  const std::int64_t elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(now - m_last_periodic).count();
  const std::int64_t period = rotation_period_ns / 1'000'000'000;
  const std::int64_t size = static_cast<std::int64_t>(m_save_set.size());
  const std::int64_t n = std::min(size * elapsed / period, size);
  if (n <= 0) return;
  m_logger->info("saving resume data. [ time: {}s num-torrents: {} interval: {}s ]", elapsed, n,
                 period);
  // The rotation passes the next n torrents; of those, only the ones changed since
  // their last save are asked.
  std::vector<lt::torrent_handle> passed;
  passed.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    if (m_cursor == m_save_set.end()) m_cursor = m_save_set.begin();
    passed.push_back(*m_cursor);
    ++m_cursor;
  }
  m_last_periodic = now;
  // The names cost copies on the engine: read only when their lines are written.
  const bool log_names = m_logger->should_log(spdlog::level::info);
  request_if_modified(
      refreshed_status(passed, log_names ? lt::torrent_handle::query_name : lt::status_flags_t{}),
      false, log_names);
}

void save_resume::load_resume(const lt::sha1_hash& info_hash, std::vector<char>& buffer,
                              std::error_code& ec) {
  m_database.load_resume(info_hash, buffer, ec);
}

bool save_resume::add_torrent(lt::add_torrent_params params, lt::error_code& ec) {
  ec.clear();
  const lt::sha1_hash id = stored_id(params);
  if (!id.is_all_zeros() && m_database.deletes_running(id)) {
    ec = deletes_running_error();
    m_logger->warn("refused to add {}: {}", engine::info_hash_hex(id), ec.message());
    return false;
  }
  if (!id.is_all_zeros()) {
    // The row and the engine hold the same added time: the row then is what the
    // engine would save, until the torrent changes.
    if (params.added_time == 0) params.added_time = std::time(nullptr);
    // One held for the add dialog is stored too: a crash before it is confirmed
    // brings it back there, one after brings it to the folder it was sent to.
    if (!m_database.journal_add(params, id, tag_of(params.userdata) == torrent_tags::webui_dialog,
                                ec))
      return false;
  }
  m_session.async_add_torrent(std::move(params));
  return true;
}

void save_resume::keep_flags(const lt::sha1_hash& id, lt::torrent_flags_t flags,
                             lt::torrent_flags_t mask) {
  m_database.keep_flags(id, flags, mask);
}

void save_resume::keep_recheck(const lt::sha1_hash& id, const lt::torrent_handle& h) {
  if (!m_database.keep_recheck(id)) return;
  // Asked after the recheck: the answer, the last one of this torrent for now,
  // replaces any made before it.
  request_resume_data(h, false);
}

bool save_resume::drop_stored(const lt::sha1_hash& id, bool files) {
  return m_database.drop_stored(id, files);
}

void save_resume::note_move(const lt::sha1_hash& id, const std::string& target) {
  m_database.note_move(id, target);
}

void save_resume::on_storage_moved(const lt::storage_moved_alert& moved) {
  lt::info_hash_t ids;
  std::shared_ptr<const lt::torrent_info> ti;
  if (!engine::if_alive([&] {
        ids = moved.handle.info_hashes();
        ti = moved.handle.torrent_file();
      }))
    return;
  const int kept = m_database.note_moved(ids, moved.storage_path(), moved.old_path(),
                                         ti ? ti->files() : lt::file_storage());
  if (kept > 0)
    tell_kept(ti->name(), moved.old_path(), kept,
              "the move to " + std::string(moved.storage_path()) +
                  " took the files already there and left these");
  store_torrent(moved.handle);
}

void save_resume::tell_kept(const std::string& name, const std::string& folder, int kept,
                            const std::string& why) {
  left_files_report report = kept_files_report(*m_logger, name, folder, kept, why);
  std::lock_guard<std::mutex> l(m_kept_mutex);
  m_kept_copies.push_back(std::move(report));
}

std::vector<left_files_report> save_resume::take_left_reports() {
  std::vector<left_files_report> reports = m_loader.take_left_reports();
  std::lock_guard<std::mutex> l(m_kept_mutex);
  reports.insert(reports.end(), m_kept_copies.begin(), m_kept_copies.end());
  m_kept_copies.clear();
  return reports;
}

void save_resume::on_move_failed(const lt::storage_moved_failed_alert& failed) {
  lt::info_hash_t ids;
  std::shared_ptr<const lt::torrent_info> ti;
  std::string save_path;
  if (!engine::if_alive([&] {
        ids = failed.handle.info_hashes();
        ti = failed.handle.torrent_file();
        save_path = failed.handle.status(lt::torrent_handle::query_save_path).save_path;
      }))
    return;
  const lt::file_storage files = ti ? ti->files() : lt::file_storage();
  const std::string target = m_database.note_move_failed(ids, save_path, files);
  // What the engine copied before it failed stays there, untouched: the user hears
  // where.
  if (target.empty() || files.num_files() == 0 || engine::same_folder(target, save_path)) return;
  const int copies = engine::files_held(files, target).files;
  if (copies == 0) return;
  tell_kept(ti->name(), target, copies,
            "the move to " + target + " failed (" + failed.error.message() +
                "); the torrent stays in " + save_path);
}

std::int64_t save_resume::keep_pending_url(const std::string& url, torrent_tag tag,
                                           lt::error_code& ec) {
  return m_database.keep_pending_url(url, tag, ec);
}

void save_resume::forget_pending_url(std::int64_t id) { m_database.forget_pending_url(id); }

std::vector<torrent_adder::pending_url> save_resume::pending_urls() {
  return m_database.pending_urls();
}

}  // namespace pelmo::storage
