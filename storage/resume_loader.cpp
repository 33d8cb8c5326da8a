#include "storage/resume_loader.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/torrent_info.hpp>

#include "engine/existing_files.hpp"
#include "engine/kept_sources.hpp"
#include "engine/left_files.hpp"
#include "engine/torrent_id.hpp"
#include "session/utf_text.hpp"
#include "storage/torrent_tags.hpp"

namespace pelmo::storage {

left_files_report kept_files_report(spdlog::logger& log, std::string name, std::string folder,
                                    int kept, std::string why) {
  log.warn("{}: {} file(s) stay in [{}]: {}", session::printable_log_text(name), kept,
           session::printable_log_text(folder), session::printable_log_text(why));
  return {std::move(name), std::move(folder), 0, std::move(why), 0, kept};
}

resume_loader::resume_loader(lt::session& ses, std::shared_ptr<spdlog::logger> logger,
                             resume_database& database, pelmo::session::steady_clock_fn clock)
    : m_session(ses),
      m_logger(std::move(logger)),
      m_database(database),
      m_clock(std::move(clock)) {}

void resume_loader::load_status(resume_load_state& state, std::int32_t& count) {
  std::lock_guard<std::mutex> l(m_mutex);
  state = m_state;
  count = m_count;
}

void resume_loader::load_all(const lt::add_torrent_params& tmpl,
                             const std::function<void()>& between_pages) {
  {
    std::lock_guard<std::mutex> l(m_mutex);
    m_count = 0;
    m_state = resume_load_state::loading;
    m_reading = true;
  }
  std::int64_t after = 0;
  int rc = SQLITE_ROW;
  while (rc == SQLITE_ROW) {
    rc = m_database.read_page(after, page_rows, [&](const resume_database::stored_row& row) {
      std::lock_guard<std::mutex> l(m_mutex);
      add_row(tmpl, row);
    });
    if (rc == SQLITE_ROW && between_pages) wait_for_earlier_pages(between_pages);
  }
  finish_left_work();
  finish_cut_moves();
  std::lock_guard<std::mutex> l(m_mutex);
  m_reading = false;
  if (rc != SQLITE_DONE) {
    m_state = resume_load_state::not_loaded;
  } else if (m_count == 0) {
    m_state = resume_load_state::loaded;
  }
}

bool resume_loader::restored(const lt::sha1_hash& id) {
  std::lock_guard<std::mutex> l(m_mutex);
  return m_restoring.erase(id) != 0;
}

void resume_loader::add_answered() {
  std::lock_guard<std::mutex> l(m_mutex);
  if (m_state == resume_load_state::loading && m_count > 0) {
    if (--m_count == 0 && !m_reading) {
      m_state = resume_load_state::loaded;
      m_logger->debug("torrents loaded");
    }
  }
}

void resume_loader::wait_for_earlier_pages(const std::function<void()>& between_pages) {
  const auto adds_left = [this] {
    std::lock_guard<std::mutex> l(m_mutex);
    return m_count;
  };
  std::int32_t left = adds_left();
  auto answered_last = m_clock();
  for (;;) {
    between_pages();
    const std::int32_t now_left = adds_left();
    if (now_left <= page_rows) return;
    const auto now = m_clock();
    if (now_left < left) {
      left = now_left;
      answered_last = now;
    } else if (now - answered_last >= stall_limit) {
      return;
    }
    m_session.wait_for_alert(std::chrono::milliseconds(100));
  }
}

void resume_loader::finish_left_work() {
  std::vector<left_work> left;
  left.swap(m_left);
  std::vector<left_files_report> told;
  for (const left_work& work : left) {
    bool unfinished = false;
    for (const std::string& folder : work.folders) {
      // A removal during a move: the second names its sources got go with them.
      if (work.removal && work.owner) {
        const engine::left_deletes kept =
            engine::drop_kept(work.files, folder, engine::storage_id(work.owner->info_hashes()));
        if (!kept.why.empty()) {
          m_logger->error("could not delete the kept names of {} in [{}]: {}", work.hex,
                          session::printable_log_text(folder),
                          session::printable_log_text(kept.why));
          unfinished = true;
        }
      }
      const engine::new_copy moved{work.new_folder, work.owner.get()};
      const engine::left_deletes done =
          engine::delete_left_files(work.files, folder, work.removal ? nullptr : &moved);
      const std::string name = work.owner ? work.owner->name() : work.hex;
      if (done.refused) {
        m_logger->error("did not delete the files of {} left in [{}] by the last run: {}", work.hex,
                        session::printable_log_text(folder), session::printable_log_text(done.why));
      } else if (!done.why.empty()) {
        m_logger->error(
            "could not delete {} file(s) of {} left in [{}] by the last run ({}); deleted {}, the "
            "next start tries again",
            done.failed, work.hex, session::printable_log_text(folder),
            session::printable_log_text(done.why), done.deleted);
      } else if (done.deleted > 0) {
        m_logger->warn("deleted {} file(s) of {} left in [{}] by the last run", done.deleted,
                       work.hex, session::printable_log_text(folder));
      }
      if (!done.why.empty() || done.deleted > 0)
        told.push_back(left_files_report::of_deletes(name, folder, done));
      unfinished = unfinished || !done.why.empty();
    }
    // Not finished, the row keeps naming the work: a later start (after the mend)
    // finishes it.
    if (unfinished) continue;
    if (work.removal)
      m_database.removal_finished(work.hex);
    else
      m_database.left_copy_deleted(work.hex, work.recorded);
  }
  std::lock_guard<std::mutex> l(m_mutex);
  m_told.insert(m_told.end(), told.begin(), told.end());
}

std::vector<left_files_report> resume_loader::take_left_reports() {
  std::lock_guard<std::mutex> l(m_mutex);
  std::vector<left_files_report> reports;
  reports.swap(m_told);
  return reports;
}

void resume_loader::add_row(const lt::add_torrent_params& tmpl,
                            const resume_database::stored_row& row) {
  if (row.deleting) {
    // Removed with its files: it is not added again, and what is left of them goes.
    lt::add_torrent_params p;
    lt::error_code ec;
    if (row.type == SQLITE_BLOB)
      p = lt::read_resume_data(lt::span<const char>(row.resume.data(), row.resume.size()), ec);
    if (ec) p = lt::add_torrent_params();
    // A removal during a move leaves files at both places.
    std::vector<std::string> folders{p.save_path};
    if (!row.move_path.empty() && !engine::same_folder(row.move_path, p.save_path))
      folders.push_back(row.move_path);
    m_left.push_back({row.info_hash, p.ti, engine::stored_files(p), std::move(folders),
                      std::string(), std::string(), true});
    return;
  }
  if (row.type == SQLITE_BLOB && !row.resume.empty()) {
    lt::error_code ec;
    lt::add_torrent_params p =
        lt::read_resume_data(lt::span<const char>(row.resume.data(), row.resume.size()), ec);
    if (ec) {
      m_logger->warn("skipping unreadable resume data of {}: {}",
                     session::printable_log_text(row.info_hash), ec.message());
      return;
    }
    // The stored save path wins; the template fills what the row lacks.
    if (p.save_path.empty()) p.save_path = tmpl.save_path;
    prefer_move_target(p, row.move_path, row.info_hash);
    // An old folder that is the new one by another name holds the files themselves.
    if (!row.left_path.empty()) {
      std::vector<std::string> folders;
      if (!engine::same_folder(row.left_path, p.save_path)) folders.push_back(row.left_path);
      m_left.push_back({row.info_hash, p.ti, engine::stored_files(p), std::move(folders),
                        p.save_path, row.left_path, false});
    }
    remove_emptied_files(p);
    p.userdata = row.dialog ? client_data_for_tag(torrent_tags::webui_dialog) : tmpl.userdata;
    m_restoring.insert(stored_id(p));
    m_session.async_add_torrent(std::move(p));
    ++m_count;
  } else if (row.type == SQLITE_TEXT) {
    lt::add_torrent_params p = tmpl;
    if (!row.save_path.empty()) p.save_path = row.save_path;
    lt::sha1_hash hash;
    if (!engine::parse_info_hash_hex(row.info_hash, hash)) return;
    p.info_hashes = lt::info_hash_t(hash);
    p.name = row.name;
    m_restoring.insert(hash);
    m_session.async_add_torrent(std::move(p));
    ++m_count;
  }
}

void resume_loader::prefer_move_target(lt::add_torrent_params& p, const std::string& target,
                                       const std::string& hex) {
  // The engine moves file by file; across file systems it copies each file whole
  // and deletes the sources after. A move cut short leaves the files in the stored
  // folder, the target or both, and the folder holding more of them wins (the
  // stored one when even). With nothing in either (nothing downloaded yet, or no
  // metadata) the target is where the user sent it.
  if (target.empty() || engine::same_folder(target, p.save_path)) return;
  const lt::file_storage files = engine::stored_files(p);
  const std::string name = p.ti ? p.ti->name() : p.name;
  // The sources' kept names first (see engine/kept_sources): the copies they
  // stood for may be zeros. What they put back is checked.
  const engine::put_back back = engine::put_back_kept(
      files, p.save_path, engine::storage_id(p.ti ? p.ti->info_hashes() : p.info_hashes), true);
  if (back.error != 0)
    m_logger->error("{}: could not put back its files kept in [{}]: [{}]: {}",
                    session::printable_log_text(name), session::printable_log_text(p.save_path),
                    session::printable_log_text(back.failed),
                    std::error_code(back.error, std::generic_category()).message());
  if (back.restored > 0)
    m_logger->warn("{}: put back {} file(s) in [{}] that its move cut short had deleted",
                   session::printable_log_text(name), back.restored,
                   session::printable_log_text(p.save_path));
  const engine::held_files stored = engine::files_held(files, p.save_path);
  const engine::held_files moved = engine::files_held(files, target);
  const bool to_target = !(stored.bytes >= moved.bytes && stored.bytes >= 0);
  if (to_target)
    m_logger->warn("{}: its files are in [{}], where it was being moved, not in [{}]",
                   session::printable_log_text(name), session::printable_log_text(target),
                   session::printable_log_text(p.save_path));
  const engine::held_files& left = to_target ? stored : moved;
  cut_move settled{hex,       name,
                   target,    to_target ? target : p.save_path,
                   false,     to_target ? p.save_path : target,
                   left.files};
  // Copies a stop cut short, or a power cut took the data of, are not the
  // pieces the row claims: checked where it is restored, it claims only what is
  // there.
  settled.check = to_target || left.files > 0 || back.restored > 0;
  p.save_path = settled.folder;
  if (settled.check) drop_pieces(p);
  m_cut_moves.push_back(std::move(settled));
}

void resume_loader::finish_cut_moves() {
  std::vector<cut_move> moves;
  moves.swap(m_cut_moves);
  std::vector<left_files_report> told;
  for (const cut_move& move : moves) {
    // The row then holds what the engine was given: a later start decides nothing again.
    m_database.move_settled(move.hex, move.folder, move.check);
    if (move.left == 0) continue;
    // Kept, not deleted: which of the two copies is whole only the check can tell.
    const std::string why = "its move to " + move.target +
                            " was cut short by the last stop; it is restored in " + move.folder +
                            " and checked there";
    told.push_back(kept_files_report(*m_logger, move.name, move.other, move.left, why));
  }
  std::lock_guard<std::mutex> l(m_mutex);
  m_told.insert(m_told.end(), told.begin(), told.end());
}

void resume_loader::remove_emptied_files(const lt::add_torrent_params& p) {
  if (!p.ti || p.have_pieces.none_set()) return;
  const lt::file_storage& files = p.ti->files();
  for (const lt::file_index_t i : files.file_range()) {
    const std::int64_t size = files.file_size(i);
    if (files.pad_file_at(i) || size == 0 || p.renamed_files.count(i) != 0) continue;
    const std::string path = files.file_path(i, p.save_path);
    std::error_code ec;
    if (std::filesystem::file_size(path, ec) != 0 || ec) continue;
    const lt::piece_index_t first = files.map_file(i, 0, 0).piece;
    const lt::piece_index_t last = files.map_file(i, size - 1, 0).piece;
    bool claimed = false;
    for (lt::piece_index_t piece = first; piece <= last && !claimed; ++piece)
      claimed = piece < p.have_pieces.end_index() && p.have_pieces[piece];
    if (!claimed || !std::filesystem::remove(path, ec)) continue;
    m_logger->warn("removed {}: it was emptied while the program was stopped",
                   session::printable_log_text(path));
  }
}

}  // namespace pelmo::storage
