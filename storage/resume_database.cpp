#include "storage/resume_database.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <libtorrent/error.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/write_resume_data.hpp>

#include "engine/existing_files.hpp"
#include "engine/kept_sources.hpp"
#include "engine/left_files.hpp"
#include "engine/plain_file_disk_io.hpp"
#include "engine/torrent_handle_helpers.hpp"
#include "engine/torrent_id.hpp"
#include "engine/unsynced_files.hpp"
#include "session/utf_text.hpp"
#include "storage/sqlite_statement.hpp"

namespace pelmo::storage {

namespace {

// The stored torrents a page at a time, after the row ?1.
constexpr char select_page_sql[] =
    "SELECT RESUME,INFOHASH,SAVE_PATH,MOVE_PATH,DIALOG,DELETE_FILES,LEFT_PATH,rowid FROM TORRENTS "
    "WHERE rowid > ?1 "
    "ORDER BY rowid LIMIT ?2;";
constexpr char insert_pending_url_sql[] = "INSERT INTO PENDING_URLS(URL,MODE) VALUES(?1, ?2);";
constexpr char delete_pending_url_sql[] = "DELETE FROM PENDING_URLS WHERE ID = ?1;";
constexpr char select_pending_urls_sql[] = "SELECT ID,URL,MODE FROM PENDING_URLS ORDER BY ID;";
constexpr char delete_sql[] = "DELETE FROM TORRENTS WHERE INFOHASH = :ih;";
// A torrent removed with its files keeps its row until their deletes are on the disk.
constexpr char delete_unmarked_sql[] =
    "DELETE FROM TORRENTS WHERE INFOHASH = :ih AND DELETE_FILES IS NOT 1;";
constexpr char delete_marked_sql[] =
    "DELETE FROM TORRENTS WHERE INFOHASH = :ih AND DELETE_FILES = 1;";
constexpr char mark_deleting_sql[] = "UPDATE TORRENTS SET DELETE_FILES = 1 WHERE INFOHASH = ?1;";
constexpr char select_marked_sql[] =
    "SELECT RESUME,MOVE_PATH FROM TORRENTS WHERE INFOHASH = :ih AND DELETE_FILES = 1;";
constexpr char left_done_sql[] =
    "UPDATE TORRENTS SET LEFT_PATH = NULL WHERE INFOHASH = ?1 AND LEFT_PATH = ?2;";
// A replaced row keeps the target of a move still running.
constexpr char replace_sql[] =
    "INSERT INTO TORRENTS(INFOHASH,RESUME) VALUES(?1, ?2) "
    "ON CONFLICT(INFOHASH) DO UPDATE SET RESUME = ?2, SAVE_PATH = NULL;";
// A row that is already there (a stored torrent added again at start, or the row
// its adder wrote) stays.
constexpr char insert_text_sql[] =
    "INSERT OR IGNORE INTO TORRENTS(INFOHASH,RESUME,SAVE_PATH) VALUES(?, ?, ?);";
// The row of a torrent about to be added; the row of a torrent already stored
// (added again) keeps its progress.
// One removed with its files whose deletes are not on the disk yet is this add's
// from now.
constexpr char journal_sql[] =
    "INSERT INTO TORRENTS(INFOHASH,RESUME,DIALOG) VALUES(?1, ?2, ?3) ON CONFLICT(INFOHASH) DO "
    "UPDATE SET RESUME = ?2, DIALOG = ?3, DELETE_FILES = 0, SAVE_PATH = NULL, MOVE_PATH = NULL, "
    "LEFT_PATH = NULL WHERE DELETE_FILES = 1;";
constexpr char update_resume_sql[] = "UPDATE TORRENTS SET RESUME = ?1 WHERE INFOHASH = ?2;";
// Bound as replace_sql is.
constexpr char held_resume_sql[] = "UPDATE TORRENTS SET RESUME = ?2 WHERE INFOHASH = ?1;";
constexpr char moved_resume_sql[] =
    "UPDATE TORRENTS SET RESUME = ?1, MOVE_PATH = NULL, DIALOG = 0, LEFT_PATH = ?3 WHERE INFOHASH "
    "= ?2;";
constexpr char moved_text_sql[] =
    "UPDATE TORRENTS SET SAVE_PATH = ?1, MOVE_PATH = NULL WHERE INFOHASH = ?2 AND "
    "typeof(RESUME) = 'text';";
// A torrent whose files are sent somewhere has left the add dialog.
constexpr char move_path_sql[] =
    "UPDATE TORRENTS SET MOVE_PATH = ?1, DIALOG = 0 WHERE INFOHASH = ?2;";
constexpr char move_failed_sql[] = "UPDATE TORRENTS SET MOVE_PATH = NULL WHERE INFOHASH = ?1;";
constexpr char move_settled_sql[] =
    "UPDATE TORRENTS SET RESUME = ?1, MOVE_PATH = NULL WHERE INFOHASH = ?2;";
// One removed with its files is no longer stored: its row only waits for their deletes.
constexpr char select_one_sql[] =
    "SELECT RESUME FROM TORRENTS WHERE INFOHASH = :ih AND DELETE_FILES IS NOT 1;";

constexpr char begin_sql[] = "BEGIN;";
constexpr char commit_sql[] = "COMMIT;";

// Binds `values` and runs a statement that gives no rows; each failure is logged
// as "failed to prepare|bind|step <what> statement".
bool run_logged(spdlog::logger& log, sqlite_statement& st, const char* what,
                std::initializer_list<sqlite_value> values) {
  const char* failed_step = !st.prepared()                     ? "prepare"
                            : st.bind_all(values) != SQLITE_OK ? "bind"
                            : st.step() != SQLITE_DONE         ? "step"
                                                               : nullptr;
  if (failed_step == nullptr) return true;
  log.error("failed to {} {} statement: {}", failed_step, what,
            st.error("resume database is not open"));
  return false;
}

// Whether `p` holds anything drop_pieces takes out.
bool claims_pieces(const lt::add_torrent_params& p) {
  return !p.have_pieces.empty() || !p.verified_pieces.empty() || !p.unfinished_pieces.empty() ||
         (p.flags & lt::torrent_flags::seed_mode);
}

// What a failed write means to the adder that asked for it.
lt::error_code write_error(int rc) {
  return lt::error_code((rc & 0xff) == SQLITE_FULL ? ENOSPC : EIO, lt::generic_category());
}

// Resume data keeps only the info dictionary of a .torrent file: its announce URLs
// and web seeds must be in the row's own lists, or a torrent restored from a row its
// adder wrote finds no peers.
void keep_torrent_sources(lt::add_torrent_params& row) {
  if (!row.ti) return;
  const auto missing = [](const auto& list, const std::string& url) {
    return std::find(list.begin(), list.end(), url) == list.end();
  };
  row.tracker_tiers.resize(row.trackers.size(), 0);
  for (const lt::announce_entry& tracker : row.ti->trackers()) {
    if (!missing(row.trackers, tracker.url)) continue;
    row.trackers.push_back(tracker.url);
    row.tracker_tiers.push_back(tracker.tier);
  }
  for (const lt::web_seed_entry& seed : row.ti->web_seeds()) {
    auto& seeds = seed.type == lt::web_seed_entry::url_seed ? row.url_seeds : row.http_seeds;
    if (missing(seeds, seed.url)) seeds.push_back(seed.url);
  }
}

}  // namespace

void drop_pieces(lt::add_torrent_params& p) {
  p.have_pieces.clear();
  p.verified_pieces.clear();
  p.unfinished_pieces.clear();
  p.flags &= ~lt::torrent_flags::seed_mode;
}

lt::sha1_hash stored_id(const lt::add_torrent_params& p) {
  return engine::torrent_id(p.ti ? p.ti->info_hashes() : p.info_hashes);
}

resume_database::resume_database(lt::session& ses, std::shared_ptr<spdlog::logger> logger,
                                 const std::string& db_path, pelmo::session::steady_clock_fn clock,
                                 std::shared_ptr<engine::unsynced_files> unsynced,
                                 std::atomic<std::int32_t>& outstanding)
    : m_session(ses),
      m_logger(std::move(logger)),
      m_clock(std::move(clock)),
      m_unsynced(std::move(unsynced)),
      m_outstanding(outstanding),
      m_db_path(db_path) {
  m_db = open_resume_file(db_path, *m_logger, m_moved_aside, m_lost_log);
  m_kept = sqlite_statement_cache(m_db);
  m_writer = std::thread([this] { run_writer(); });
}

resume_database::~resume_database() {
  {
    std::lock_guard<std::mutex> db_lock(m_db_mutex);
    m_writer_stop = true;
  }
  m_writer_wake.notify_all();
  // It writes what waits first.
  m_writer.join();
  std::lock_guard<std::mutex> db_lock(m_db_mutex);
  close_resume_file(m_kept, *m_logger);
  m_db = nullptr;
}

lost_resume_log resume_database::take_lost_log() {
  std::lock_guard<std::mutex> db_lock(m_db_mutex);
  return std::exchange(m_lost_log, lost_resume_log());
}

void resume_database::lost_log_told() { lost_resume_log_told(m_db_path); }

int resume_database::read_page(std::int64_t& after, int limit,
                               const std::function<void(const stored_row&)>& each) {
  std::lock_guard<std::mutex> db_lock(m_db_mutex);
  sqlite_statement select(m_db, select_page_sql);
  if (!select.prepared()) {
    m_logger->error("failed to prepare select statement: {}", db_error(m_db));
    return SQLITE_ERROR;
  }
  select.bind_int64(1, after);
  select.bind_int(2, limit);
  int rows = 0;
  int rc;
  while ((rc = select.step()) == SQLITE_ROW) {
    ++rows;
    after = select.column_int64(7);
    stored_row row;
    row.type = select.column_type(0);
    if (row.type == SQLITE_BLOB) row.resume = select.column_blob(0);
    if (row.type == SQLITE_TEXT) row.name = select.column_text(0);
    row.info_hash = select.column_text(1);
    row.save_path = select.column_text(2);
    row.move_path = select.column_text(3);
    row.dialog = select.column_int(4) != 0;
    row.deleting = select.column_int(5) == 1;
    row.left_path = select.column_text(6);
    each(row);
  }
  if (rc != SQLITE_DONE) {
    m_logger->error("failed to step select statement: {}", db_error(m_db));
    return rc;
  }
  // A full page: there may be more.
  return rows == limit ? SQLITE_ROW : SQLITE_DONE;
}

void resume_database::load_resume(const lt::sha1_hash& info_hash, std::vector<char>& buffer,
                                  std::error_code& ec) {
  ec.clear();
  const std::error_code missing(ENOENT, std::generic_category());
  std::lock_guard<std::mutex> db_lock(m_db_mutex);
  kept_statement select(m_kept, select_one_sql);
  if (!select->prepared()) {
    m_logger->error("failed to prepare select statement: {}", db_error(m_db));
    ec = missing;
    return;
  }
  const std::string hex = engine::info_hash_hex(info_hash);
  if (select->bind_text(1, hex) != SQLITE_OK) {
    m_logger->error("failed to bind select statement: {}", db_error(m_db));
  }
  if (select->step() == SQLITE_ROW) {
    const std::string_view bytes = select->column_blob(0);
    if (!bytes.empty()) {
      buffer.insert(buffer.end(), bytes.begin(), bytes.end());
      return;
    }
    m_logger->warn("empty resume data buffer");
  } else {
    m_logger->error("failed to step select statement: {}", db_error(m_db));
  }
  ec = missing;
}

void resume_database::keep_flags(const lt::sha1_hash& id, lt::torrent_flags_t flags,
                                 lt::torrent_flags_t mask) {
  const std::string hex = engine::info_hash_hex(id);
  std::lock_guard<std::mutex> db_lock(m_db_mutex);
  synced_commits synced(m_kept, *m_logger);
  rewrite_resume(hex, update_resume_sql, [&](lt::add_torrent_params& p) {
    p.flags = (p.flags & ~mask) | (flags & mask);
    m_flags_kept.insert(id);
  });
}

bool resume_database::keep_recheck(const lt::sha1_hash& id) {
  std::lock_guard<std::mutex> db_lock(m_db_mutex);
  // Data made before the recheck would claim its pieces again.
  drop_pending(id);
  synced_commits synced(m_kept, *m_logger);
  const bool stored = rewrite_resume(engine::info_hash_hex(id), update_resume_sql, drop_pieces);
  if (stored) m_rechecking.insert(id);
  return stored;
}

void resume_database::recheck_done(const lt::sha1_hash& id) {
  std::lock_guard<std::mutex> db_lock(m_db_mutex);
  m_rechecking.erase(id);
}

bool resume_database::rewrite_resume(const std::string& hex, const char* update_sql,
                                     const std::function<void(lt::add_torrent_params&)>& change,
                                     const std::string* third) {
  lt::add_torrent_params p;
  {
    kept_statement select(m_kept, select_one_sql);
    const int rc = select->bind_text(1, hex) == SQLITE_OK ? select->step() : SQLITE_MISUSE;
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
      m_logger->error("failed to read the state of {}: {}", hex, db_error(m_db));
    if (rc != SQLITE_ROW || select->column_type(0) != SQLITE_BLOB) return false;
    const std::string_view bytes = select->column_blob(0);
    lt::error_code ec;
    p = lt::read_resume_data(lt::span<const char>(bytes.data(), bytes.size()), ec);
    if (ec) return false;
  }
  change(p);
  const std::vector<char> buffer = lt::write_resume_data_buf(p);
  kept_statement update(m_kept, update_sql);
  int rc = update->bind_all({buffer, hex});
  if (rc == SQLITE_OK && third != nullptr) rc = update->bind_text(3, *third);
  if (rc != SQLITE_OK || update->step() != SQLITE_DONE)
    m_logger->error("failed to store the state of {}: {}", hex, db_error(m_db));
  return true;
}

void resume_database::note_move(const lt::sha1_hash& id, const std::string& target) {
  const std::string hex = engine::info_hash_hex(id);
  std::lock_guard<std::mutex> db_lock(m_db_mutex);
  // Another one to the same folder runs after it: both must end first.
  running_move& move = m_moving[id];
  move.target = target;
  ++move.count;
  synced_commits synced(m_kept, *m_logger);
  kept_statement update(m_kept, move_path_sql);
  run_logged(*m_logger, *update, "move", {target, hex});
}

bool resume_database::moving_elsewhere(const lt::sha1_hash& id, const std::string& target) {
  std::lock_guard<std::mutex> db_lock(m_db_mutex);
  const auto running = m_moving.find(id);
  return running != m_moving.end() && !engine::same_folder(running->second.target, target);
}

int resume_database::note_moved(const lt::info_hash_t& ids, const std::string& path,
                                const std::string& old_path, const lt::file_storage& files) {
  const lt::sha1_hash id = engine::torrent_id(ids);
  const std::string hex = engine::info_hash_hex(id);
  // The files at their new place, and the folders made for them, reach the disk
  // before the row claims them there.
  sync_written(ids);
  const int folders_error = engine::sync_folders_of(files, path);
  if (folders_error != 0)
    m_logger->error("Could not sync the folders of [{}] to the disk: {}",
                    session::printable_log_text(path),
                    std::error_code(folders_error, std::generic_category()).message());
  // The old folder is another only by its device and inode: a move to the same
  // folder spelled another way leaves nothing behind.
  const bool elsewhere =
      !old_path.empty() && !engine::same_folder(old_path, path) && files.num_files() > 0;
  // With the copies on the disk, the sources' kept names go, before the row says
  // the move ended: a start that finds it running puts back what is left of them.
  if (elsewhere && folders_error == 0) drop_kept_once_synced(ids, path, old_path, files);
  // Files still in the old folder were kept there on purpose: the new one held
  // them already, and the torrent took those. That copy stays, and a start must
  // not take it for deletes a power cut undid.
  const int kept = elsewhere ? engine::files_held(files, old_path).files : 0;
  const bool left = elsewhere && kept == 0;
  {
    // The new folder goes into the row before anything else: the files have left
    // the old one already.
    std::lock_guard<std::mutex> db_lock(m_db_mutex);
    move_ended(id);
    const auto pending = m_pending.find(id);
    if (pending != m_pending.end()) pending->second.params.save_path = path;
    synced_commits synced(m_kept, *m_logger);
    const std::string left_path = left ? old_path : std::string();
    if (!rewrite_resume(
            hex, moved_resume_sql, [&](lt::add_torrent_params& p) { p.save_path = path; },
            &left_path)) {
      kept_statement update(m_kept, moved_text_sql);
      run_logged(*m_logger, *update, "move", {path, hex});
    }
  }
  if (!left) return kept;
  // The deletes in the old folders: until they are on the disk, a power cut
  // brings the old copy back, which the row's old folder lets the next start take.
  const int error = engine::sync_folders_of(files, old_path);
  if (error != 0) {
    m_logger->error("Could not sync the folders of [{}] to the disk: {}",
                    session::printable_log_text(old_path),
                    std::error_code(error, std::generic_category()).message());
    return 0;
  }
  left_copy_deleted(hex, old_path);
  return 0;
}

void resume_database::drop_kept_once_synced(const lt::info_hash_t& ids, const std::string& path,
                                            const std::string& old_path,
                                            const lt::file_storage& files) {
  const lt::sha1_hash id = engine::storage_id(ids);
  // Every copy, the part file's too, whether or not this run wrote it.
  std::vector<std::string> copies{path + "/" + engine::part_file_name(id)};
  for (const lt::file_index_t i : files.file_range())
    if (!files.pad_file_at(i) && !files.file_absolute_path(i))
      copies.push_back(files.file_path(i, path));
  for (const std::string& copy : copies) {
    const int error = engine::sync_to_disk(copy, false);
    if (error == 0 || error == ENOENT || error == ELOOP) continue;
    m_logger->error("Could not sync [{}] to the disk ({}); the old copy stays hidden in [{}]",
                    session::printable_log_text(copy),
                    std::error_code(error, std::generic_category()).message(),
                    session::printable_log_text(old_path));
    return;
  }
  const engine::left_deletes done = engine::drop_kept(files, old_path, id);
  if (!done.why.empty())
    m_logger->error("Could not delete the kept names of {} in [{}]: {}",
                    engine::info_hash_hex(engine::torrent_id(ids)),
                    session::printable_log_text(old_path), session::printable_log_text(done.why));
}

void resume_database::move_settled(const std::string& hex, const std::string& folder, bool check) {
  std::lock_guard<std::mutex> db_lock(m_db_mutex);
  synced_commits synced(m_kept, *m_logger);
  rewrite_resume(hex, move_settled_sql, [&](lt::add_torrent_params& p) {
    p.save_path = folder;
    if (check) drop_pieces(p);
  });
}

void resume_database::left_copy_deleted(const std::string& hex, const std::string& left_path) {
  std::lock_guard<std::mutex> db_lock(m_db_mutex);
  kept_statement update(m_kept, left_done_sql);
  run_logged(*m_logger, *update, "move", {hex, left_path});
}

std::string resume_database::note_move_failed(const lt::info_hash_t& ids,
                                              const std::string& save_path,
                                              const lt::file_storage& files) {
  const lt::sha1_hash id = engine::torrent_id(ids);
  const std::string hex = engine::info_hash_hex(id);
  std::string target;
  {
    std::lock_guard<std::mutex> db_lock(m_db_mutex);
    const auto running = m_moving.find(id);
    if (running != m_moving.end()) target = running->second.target;
  }
  // The sources stay the torrent's files: a kept name takes back the place of one
  // the engine deleted, and goes where the engine copied one back (once that copy
  // is synced), before the row says the move ended.
  if (!save_path.empty() && files.num_files() > 0) {
    const engine::put_back back =
        engine::put_back_kept(files, save_path, engine::storage_id(ids), false);
    if (back.error != 0)
      m_logger->error("Could not put back the kept files of {} in [{}]: [{}]: {}", hex,
                      session::printable_log_text(save_path),
                      session::printable_log_text(back.failed),
                      std::error_code(back.error, std::generic_category()).message());
    else if (back.restored > 0)
      m_logger->warn("put back {} file(s) of {} in [{}] that its failed move had deleted",
                     back.restored, hex, session::printable_log_text(save_path));
  }
  std::lock_guard<std::mutex> db_lock(m_db_mutex);
  move_ended(id);
  kept_statement update(m_kept, move_failed_sql);
  run_logged(*m_logger, *update, "move", {hex});
  return target;
}

bool resume_database::drop_stored(const lt::sha1_hash& id, bool files) {
  const std::string hex = engine::info_hash_hex(id);
  std::lock_guard<std::mutex> db_lock(m_db_mutex);
  drop_pending(id);
  synced_commits synced(m_kept, *m_logger);
  // With its files, the row stays, marked, until their deletes are on the disk: a
  // power cut before finds it so and the next start finishes them.
  kept_statement del(m_kept, files ? mark_deleting_sql : delete_sql);
  if (!run_logged(*m_logger, *del, "remove", {hex})) {
    // A crash while the files are deleted must not bring it back with half of
    // them: a row that stays keeps the files too.
    if (files) m_logger->error("Could not forget torrent {}; removed it without its files", hex);
    return false;
  }
  m_dropped.insert(id);
  if (files)
    m_logger->info("removing {} (with its files)", hex);
  else
    m_logger->info("removing {}", hex);
  return true;
}

std::int64_t resume_database::keep_pending_url(const std::string& url, torrent_tag tag,
                                               lt::error_code& ec) {
  ec.clear();
  std::lock_guard<std::mutex> db_lock(m_db_mutex);
  std::int64_t id = 0;
  int rc = SQLITE_CANTOPEN;
  if (m_db != nullptr) {
    // The web API answers the add once this returns: the row must outlive a crash.
    m_kept.run(full_sync_sql);
    {
      kept_statement insert(m_kept, insert_pending_url_sql);
      rc = insert->prepare_result();
      if (rc == SQLITE_OK) rc = insert->bind_text(1, url);
      if (rc == SQLITE_OK) rc = insert->bind_int(2, static_cast<int>(tag));
      if (rc == SQLITE_OK) rc = insert->step();
      if (rc == SQLITE_DONE) id = sqlite3_last_insert_rowid(m_db);
      rc = sqlite3_extended_errcode(m_db);
    }
    m_kept.run(relaxed_sync_sql);
  }
  if (id != 0) return id;
  ec = write_error(rc);
  m_logger->error("Can't keep an add by URL until its file arrives: {}",
                  m_db ? sqlite3_errstr(rc) : db_error(m_db));
  return 0;
}

void resume_database::forget_pending_url(std::int64_t id) {
  std::lock_guard<std::mutex> db_lock(m_db_mutex);
  kept_statement del(m_kept, delete_pending_url_sql);
  if (del->bind_int64(1, id) != SQLITE_OK || del->step() != SQLITE_DONE)
    m_logger->error("failed to forget a finished add by URL: {}", del->error());
}

std::vector<torrent_adder::pending_url> resume_database::pending_urls() {
  std::vector<torrent_adder::pending_url> pending;
  std::lock_guard<std::mutex> db_lock(m_db_mutex);
  sqlite_statement select(m_db, select_pending_urls_sql);
  int rc;
  while ((rc = select.step()) == SQLITE_ROW)
    pending.push_back(
        {select.column_int64(0), select.column_text(1), torrent_tag{select.column_int(2)}});
  if (rc != SQLITE_DONE)
    m_logger->error("failed to read the adds by URL of the last run: {}", select.error());
  return pending;
}

bool resume_database::journal_add(const lt::add_torrent_params& params, const lt::sha1_hash& id,
                                  bool dialog, lt::error_code& ec) {
  lt::add_torrent_params row = params;
  if (row.ti) row.info_hashes = row.ti->info_hashes();
  keep_torrent_sources(row);
  row.userdata = lt::client_data_t();
  return journal_row(row, id, dialog, ec);
}

bool resume_database::journal_row(const lt::add_torrent_params& p, const lt::sha1_hash& id,
                                  bool dialog, lt::error_code& ec) {
  std::shared_ptr<commit_group> group;
  {
    std::vector<char> buffer = lt::write_resume_data_buf(p);
    std::lock_guard<std::mutex> l(m_group_mutex);
    group = m_group;
    group->rows.push_back({id, std::move(buffer), dialog});
  }
  // While another add's commit holds the lock, the rows of the adds that arrive
  // gather in the next group; the first of them to get the lock commits them all.
  std::lock_guard<std::mutex> db_lock(m_db_mutex);
  if (!group->done) commit_rows(*group);
  if (group->result == SQLITE_OK) return true;
  ec = write_error(group->result);
  m_logger->error("Can't store added torrent {}: {}", engine::info_hash_hex(id),
                  m_db ? sqlite3_errstr(group->result) : db_error(m_db));
  return false;
}

void resume_database::commit_rows(commit_group& group) {
  {
    std::lock_guard<std::mutex> l(m_group_mutex);
    // Later adds start the next group.
    if (m_group.get() == &group) m_group = std::make_shared<commit_group>();
  }
  group.done = true;
  if (m_db == nullptr) {
    group.result = SQLITE_CANTOPEN;
    return;
  }
  int rc = m_kept.run(full_sync_sql);
  if (rc == SQLITE_OK) rc = m_kept.run(begin_sql);
  std::vector<bool> inserted;
  inserted.reserve(group.rows.size());
  if (rc == SQLITE_OK) {
    sqlite_statement& insert = m_kept.get(journal_sql);
    rc = insert.prepare_result();
    for (const commit_group::row& row : group.rows) {
      if (rc != SQLITE_OK) break;
      rc = insert.bind_all({engine::info_hash_hex(row.id), row.resume, row.dialog ? "1" : "0"});
      if (rc == SQLITE_OK) {
        const int step = insert.step();
        if (step != SQLITE_DONE) rc = step == SQLITE_ROW ? SQLITE_MISUSE : step;
      }
      if (rc != SQLITE_OK) break;
      inserted.push_back(sqlite3_changes(m_db) > 0);
      insert.reset();
    }
  }
  if (rc == SQLITE_OK) rc = m_kept.run(commit_sql);
  if (rc != SQLITE_OK) {
    const int detail = sqlite3_extended_errcode(m_db);
    if (detail != SQLITE_OK) rc = detail;
    // None of the group's rows is kept then.
    if (!sqlite3_get_autocommit(m_db)) sqlite3_exec(m_db, "ROLLBACK;", nullptr, nullptr, nullptr);
  }
  m_kept.run(relaxed_sync_sql);
  group.result = rc;
  if (rc != SQLITE_OK) return;
  m_adds_since_checkpoint += static_cast<int>(group.rows.size());
  m_last_add = m_clock();
  std::lock_guard<std::mutex> adds_lock(m_adds_mutex);
  for (std::size_t i = 0; i < group.rows.size(); ++i) {
    const lt::sha1_hash& id = group.rows[i].id;
    m_dropped.erase(id);
    journal_entry& entry = m_journal[id];
    ++entry.adds;
    if (inserted[i]) {
      entry.inserted = true;
      m_logger->info("stored added torrent {}", engine::info_hash_hex(id));
    }
  }
}

bool resume_database::row_written_by_add(const lt::sha1_hash& id) {
  std::lock_guard<std::mutex> adds_lock(m_adds_mutex);
  const auto entry = m_journal.find(id);
  return entry != m_journal.end() && entry->second.inserted;
}

void resume_database::settle_add(const lt::sha1_hash& id, bool failed,
                                 const std::function<bool(const lt::torrent_handle&)>& stored) {
  // A failed add may take its row out: the other adds' commits wait meanwhile. A
  // torrent that is in needs only the count, which waits for no commit.
  std::unique_lock<std::mutex> db_lock(m_db_mutex, std::defer_lock);
  if (failed) db_lock.lock();
  bool last = false;
  bool inserted = false;
  {
    std::lock_guard<std::mutex> adds_lock(m_adds_mutex);
    auto entry = m_journal.find(id);
    if (entry == m_journal.end()) return;
    last = --entry->second.adds == 0;
    inserted = entry->second.inserted;
    if (last) m_journal.erase(entry);
  }
  if (!failed || !last || !inserted) return;

  // The row was written for this add alone; keep it only for a stored torrent of the
  // same hash already in the session.
  try {
    const lt::torrent_handle h = m_session.find_torrent(id);
    if (h.is_valid() && stored(h)) return;
  } catch (const lt::system_error& e) {
    if (!engine::is_invalid_handle(e)) throw;
  }
  const std::string hex = engine::info_hash_hex(id);
  sqlite_statement del(m_db, delete_sql);
  if (del.bind_text(1, hex) != SQLITE_OK || del.step() != SQLITE_DONE) {
    m_logger->error("failed to remove the row of a failed add {}: {}", hex, db_error(m_db));
    return;
  }
  m_logger->info("removing {} (its add failed)", hex);
}

bool resume_database::forget_removed(const lt::info_hash_t& ids) {
  const lt::sha1_hash id = engine::torrent_id(ids);
  const std::string hex = engine::info_hash_hex(id);
  std::lock_guard<std::mutex> db_lock(m_db_mutex);
  // Re-added right after the removal: the engine took the add after it, so the row
  // written for that add must stay.
  m_moving.erase(id);
  {
    std::lock_guard<std::mutex> adds_lock(m_adds_mutex);
    const auto journalled = m_journal.find(id);
    if (journalled != m_journal.end() && journalled->second.adds > 0) return true;
  }
  drop_pending(id);
  if (m_unsynced) m_unsynced->forget(ids);
  synced_commits synced(m_kept, *m_logger);
  kept_statement del(m_kept, delete_unmarked_sql);
  if (!run_logged(*m_logger, *del, "remove", {hex})) return false;
  if (sqlite3_changes(m_db) > 0) m_logger->info("removing {}", hex);
  return true;
}

void resume_database::files_deleted(const lt::info_hash_t& ids, const lt::error_code& failed) {
  const lt::sha1_hash id = engine::torrent_id(ids);
  const std::string hex = engine::info_hash_hex(id);
  lt::add_torrent_params p;
  std::string move_path;
  {
    std::lock_guard<std::mutex> db_lock(m_db_mutex);
    {
      std::lock_guard<std::mutex> adds_lock(m_adds_mutex);
      m_deleting.erase(id);
    }
    sqlite_statement select(m_db, select_marked_sql);
    if (select.bind_text(1, hex) != SQLITE_OK || select.step() != SQLITE_ROW) return;
    if (failed) {
      m_logger->error("removed {}; could not delete its files ({}): the next start tries again",
                      hex, session::printable_log_text(failed.message()));
      return;
    }
    if (select.column_type(0) == SQLITE_BLOB) {
      const std::string_view bytes = select.column_blob(0);
      lt::error_code ec;
      p = lt::read_resume_data(lt::span<const char>(bytes.data(), bytes.size()), ec);
    }
    move_path = select.column_text(1);
  }
  // The row goes only once the deletes are on the disk; until then a start finishes
  // them. A removal during a move deleted where the move had got to: both places.
  const lt::file_storage files = engine::stored_files(p);
  // The engine deleted the sources where the move had got to: the second names
  // they got for the move go too (the engine's move ended before its deletes).
  if (!move_path.empty() && files.num_files() > 0 && p.ti) {
    const engine::left_deletes kept =
        engine::drop_kept(files, p.save_path, engine::storage_id(p.ti->info_hashes()));
    if (!kept.why.empty()) {
      m_logger->error(
          "removed {}; could not delete the kept names of its files ({}): the next "
          "start tries again",
          hex, session::printable_log_text(kept.why));
      return;
    }
  }
  for (const std::string& folder : {p.save_path, move_path}) {
    if (files.num_files() == 0 || folder.empty()) continue;
    if (const int error = engine::sync_folders_of(files, folder)) {
      m_logger->error("Could not sync the folders of [{}] to the disk: {}",
                      session::printable_log_text(folder),
                      std::error_code(error, std::generic_category()).message());
      return;
    }
  }
  removal_finished(hex);
}

void resume_database::deletes_starting(const lt::sha1_hash& id) {
  std::lock_guard<std::mutex> adds_lock(m_adds_mutex);
  m_deleting.insert(id);
}

bool resume_database::deletes_running(const lt::sha1_hash& id) {
  std::lock_guard<std::mutex> adds_lock(m_adds_mutex);
  return m_deleting.count(id) != 0;
}

void resume_database::removal_finished(const std::string& hex) {
  std::lock_guard<std::mutex> db_lock(m_db_mutex);
  synced_commits synced(m_kept, *m_logger);
  kept_statement del(m_kept, delete_marked_sql);
  if (run_logged(*m_logger, *del, "remove", {hex}) && sqlite3_changes(m_db) > 0)
    m_logger->info("removed {} with its files", hex);
}

bool resume_database::store_answer(const lt::sha1_hash& id, const lt::torrent_handle& h,
                                   lt::add_torrent_params params, bool held) {
  // Encoded before the lock the next add's commit waits for; not when the writer
  // is to store it once its files are synced.
  std::vector<char> encoded;
  if (!m_unsynced || !m_unsynced->pending(params.info_hashes))
    encoded = lt::write_resume_data_buf(params);
  std::lock_guard<std::mutex> db_lock(m_db_mutex);
  auto pending = m_pending.find(id);
  if (pending != m_pending.end() || (m_unsynced && m_unsynced->pending(params.info_hashes))) {
    // Its files hold bytes not on the disk yet: the writer syncs them first. A
    // newer answer replaces one still waiting.
    if (pending == m_pending.end())
      pending = m_pending.emplace(id, pending_row()).first;
    else
      --m_outstanding;
    pending->second = {h, std::move(params), held, ++m_pending_seq};
    m_writer_wake.notify_one();
    return true;
  }
  --m_outstanding;
  return store_row(id, h, params, held, encoded.empty() ? nullptr : &encoded);
}

bool resume_database::store_row(const lt::sha1_hash& id, const lt::torrent_handle& h,
                                lt::add_torrent_params& params, bool held,
                                const std::vector<char>* encoded) {
  // The data may have been made before a stop, a start or an add dialog's
  // confirmation that keep_flags already wrote into the row: the torrent's present state wins, so
  // an older answer never undoes it. It is read under the database lock: keep_flags runs after its
  // change was handed to the engine, so a state read after keep_flags wrote already shows the
  // change. Other torrents' answers carry their latest state: each change of it asks for new data.
  const lt::torrent_flags_t state =
      lt::torrent_flags::paused | lt::torrent_flags::auto_managed | lt::torrent_flags::upload_mode;
  const std::string hex = engine::info_hash_hex(id);
  // Asked for before its removal with its files: the row stays gone.
  if (m_dropped.count(id) != 0) return true;
  bool changed = false;
  if (m_flags_kept.count(id) != 0)
    engine::if_alive([&] {
      const lt::torrent_flags_t present = (params.flags & ~state) | (h.flags() & state);
      changed = present != params.flags;
      params.flags = present;
    });
  // Made before a recheck that is not done yet: its pieces are what the check is for.
  if (m_rechecking.count(id) != 0 && claims_pieces(params)) {
    drop_pieces(params);
    changed = true;
  }
  std::vector<char> buffer;
  if (encoded == nullptr || changed) {
    buffer = lt::write_resume_data_buf(params);
    encoded = &buffer;
  }
  sqlite_statement& insert = m_kept.get(held ? held_resume_sql : replace_sql);
  const bool stored = run_logged(*m_logger, insert, "insert", {hex, *encoded});
  insert.reset();
  if (!stored) return false;
  m_logger->info("saving {}", hex);
  return true;
}

void resume_database::insert_text_row(const lt::sha1_hash& id, const std::string& name,
                                      const std::string& save_path) {
  const std::string hex = engine::info_hash_hex(id);
  std::lock_guard<std::mutex> db_lock(m_db_mutex);
  kept_statement insert(m_kept, insert_text_sql);
  run_logged(*m_logger, *insert, "insert", {hex, name, save_path});
}

void resume_database::run_writer() {
  std::unique_lock<std::mutex> db_lock(m_db_mutex);
  // The adds' commits then overwrite the log in place; never on an add's way.
  bool log_lengthened = m_db == nullptr;
  for (;;) {
    if (!log_lengthened && !m_writer_stop) log_lengthened = lengthen_log(m_db, *m_logger);
    m_writer_wake.wait_for(db_lock, add_burst_quiet,
                           [this] { return m_writer_stop || !m_pending.empty(); });
    if (!m_pending.empty()) write_pending(db_lock);
    const bool burst_ended = m_writer_stop || m_clock() - m_last_add >= add_burst_quiet;
    if (m_adds_since_checkpoint > 0 && burst_ended && m_db != nullptr) {
      // A log deleted or cut while the program is stopped then costs none of them.
      checkpoint(m_db, SQLITE_CHECKPOINT_PASSIVE, "after adds", *m_logger);
      m_adds_since_checkpoint = 0;
    }
    if (m_writer_stop && m_pending.empty()) return;
  }
}

void resume_database::write_pending(std::unique_lock<std::mutex>& db_lock) {
  struct taken {
    lt::sha1_hash id;
    std::uint64_t seq;
    lt::add_torrent_params params;  // as taken: encoded while the lock is released
    std::vector<char> encoded;
    bool synced;
  };
  std::vector<taken> batch;
  batch.reserve(m_pending.size());
  for (const auto& [id, row] : m_pending) batch.push_back({id, row.seq, row.params, {}, false});
  db_lock.unlock();
  for (taken& t : batch) {
    t.synced = sync_written(t.params.info_hashes);
    if (t.synced) t.encoded = lt::write_resume_data_buf(t.params);
  }
  db_lock.lock();
  // One transaction for the batch: one write of the log.
  const bool transaction = m_db != nullptr && m_kept.run(begin_sql) == SQLITE_OK;
  int settled = 0;
  for (const taken& t : batch) {
    const auto row = m_pending.find(t.id);
    // Void (removed, rechecked, dropped) or replaced by a newer answer meanwhile.
    if (row == m_pending.end() || row->second.seq != t.seq) continue;
    // A finished move changes the folder of a row that waits (note_moved).
    const bool unchanged = row->second.params.save_path == t.params.save_path;
    if (t.synced)
      store_row(t.id, row->second.handle, row->second.params, row->second.held,
                unchanged ? &t.encoded : nullptr);
    m_pending.erase(row);
    ++settled;
  }
  if (transaction && m_kept.run(commit_sql) != SQLITE_OK) {
    m_logger->error("failed to store the synced resume data: {}", db_error(m_db));
    if (!sqlite3_get_autocommit(m_db)) sqlite3_exec(m_db, "ROLLBACK;", nullptr, nullptr, nullptr);
  }
  m_outstanding -= settled;
}

bool resume_database::sync_written(const lt::info_hash_t& ids) {
  if (!m_unsynced) return true;
  std::string failed;
  int error = 0;
  if (m_unsynced->sync(ids, failed, error)) return true;
  m_logger->error("Could not sync [{}] to the disk ({}); its new pieces are not stored",
                  session::printable_log_text(failed),
                  std::error_code(error, std::generic_category()).message());
  return false;
}

void resume_database::move_ended(const lt::sha1_hash& id) {
  const auto running = m_moving.find(id);
  if (running != m_moving.end() && --running->second.count <= 0) m_moving.erase(running);
}

void resume_database::drop_pending(const lt::sha1_hash& id) {
  if (m_pending.erase(id) != 0) --m_outstanding;
}

}  // namespace pelmo::storage
