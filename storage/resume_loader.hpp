#pragma once
// The load of the stored torrents at start: adds every row of the resume database
// to the session again, a page at a time, and follows their add alerts until each
// is in the session.
//
// Threads: load_all, restored and add_answered run on the thread that dispatches
// alerts (save_resume checks it). m_mutex guards the load state, its count and the
// hashes being restored, which load_status hands to any thread. A page is handled
// under the database's lock, which is taken before m_mutex.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/logger.h>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/sha1_hash.hpp>
#include <libtorrent/torrent_info.hpp>

#include "engine/left_files.hpp"
#include "storage/resume_database.hpp"

namespace pelmo::storage {

// What a start did with the files the last run left (see resume_loader): deleted
// `deleted` of them in `folder`, or refused to (`why`), or could not delete
// `failed` of them (`why`): unless all went, a later start tries again. With
// `kept`, it left that many of them there on purpose (`why` says why).
struct left_files_report {
  std::string name;  // the torrent's
  std::string folder;
  int deleted = 0;
  std::string why;  // empty unless refused, failed or kept
  int failed = 0;
  int kept = 0;

  // The deletes' outcome in `folder`, and files left there on purpose
  // (kept_files_report): named, so that no count can land in another's field.
  static left_files_report of_deletes(std::string name, std::string folder,
                                      const engine::left_deletes& done) {
    return {std::move(name), std::move(folder), done.deleted, done.why, done.failed, 0};
  }
};

// The report that `kept` files of the torrent `name` stay in `folder` on purpose
// (`why`), logged at warning level as it is made.
left_files_report kept_files_report(spdlog::logger& log, std::string name, std::string folder,
                                    int kept, std::string why);

// not_loaded: nothing loaded yet, or the load failed; loading: torrents were
// handed to the engine and their add results are pending; loaded: every stored
// torrent is in the session.
enum class resume_load_state : std::int32_t { not_loaded = 0, loading = 1, loaded = 2 };

class resume_loader {
 public:
  static constexpr int page_rows = 256;
  static constexpr std::chrono::seconds stall_limit{10};

  resume_loader(lt::session& ses, std::shared_ptr<spdlog::logger> logger, resume_database& database,
                pelmo::session::steady_clock_fn clock);

  // Adds every stored torrent asynchronously, each from a copy of `tmpl`, a page
  // of rows at a time. `between_pages`, when given, runs between two pages with no
  // lock held; it hands the alerts queued so far to their observers. It runs until
  // the engine has answered the adds of every page but the last, or has answered
  // none for `stall_limit`: the engine queues an add's alerts only when it gets to
  // the add, and its alert queue keeps the largest size it ever had.
  void load_all(const lt::add_torrent_params& tmpl, const std::function<void()>& between_pages);
  void load_status(resume_load_state& state, std::int32_t& count);
  // The add alert of `id` came: true when this load added it.
  bool restored(const lt::sha1_hash& id);
  // An add alert came, whatever its result: one fewer to wait for.
  void add_answered();
  // What the last load did with the files the last run left, handed out once; any
  // thread.
  std::vector<left_files_report> take_left_reports();

 private:
  void wait_for_earlier_pages(const std::function<void()>& between_pages);
  // Adds the torrent of one stored row; under the database's lock and m_mutex.
  void add_row(const lt::add_torrent_params& tmpl, const resume_database::stored_row& row);
  // Settles a move the last run left running, whose target the row of `hex` names:
  // the torrent goes where more of its files are (see resume_loader.cpp).
  void prefer_move_target(lt::add_torrent_params& p, const std::string& target,
                          const std::string& hex);
  // Writes the moves settled by add_row into their rows and tells of the copies
  // they left, with no lock held.
  void finish_cut_moves();
  // A payload file cut to 0 bytes while the program was stopped. The engine's
  // check takes such a file for one not written yet and then cannot map it
  // ("Invalid argument"); holding nothing, it goes, and the engine finds the file
  // missing and stops the torrent, as after any other cut.
  void remove_emptied_files(const lt::add_torrent_params& p);
  // Deletes what the last run's removals with files and moves left on the disk
  // (m_left), with no lock held.
  void finish_left_work();

  lt::session& m_session;
  std::shared_ptr<spdlog::logger> m_logger;
  resume_database& m_database;
  pelmo::session::steady_clock_fn m_clock;
  std::mutex m_mutex;
  resume_load_state m_state = resume_load_state::not_loaded;  // guarded by m_mutex
  std::int32_t m_count = 0;                                   // guarded by m_mutex
  bool m_reading = false;  // load_all has pages left to read; guarded by m_mutex
  // Added by load_all, add alert not seen yet; guarded by m_mutex.
  std::set<lt::sha1_hash> m_restoring;
  // Files whose deletes a power cut may have taken back: of a torrent removed with
  // them (its row is not added), or of a finished move in its old folder. Filled
  // by add_row, emptied by finish_left_work; touched by load_all's thread alone.
  struct left_work {
    std::string hex;
    std::shared_ptr<const lt::torrent_info> owner;  // the names in `files` lie in it
    lt::file_storage files;
    std::vector<std::string> folders;  // where they may be left
    std::string new_folder;            // a move's: only the torrent's bytes beside its copy go
    std::string recorded;              // a move's old folder as its row names it
    bool removal = false;
  };
  std::vector<left_work> m_left;
  // A move cut short by the last stop, settled at `folder`; the other folder, when
  // it holds `left` of the files, keeps them. Filled by add_row, emptied by
  // finish_cut_moves.
  struct cut_move {
    std::string hex;
    std::string name;
    std::string target;
    std::string folder;
    bool check = false;  // restored claiming no piece
    std::string other;
    int left = 0;
  };
  std::vector<cut_move> m_cut_moves;
  // What finish_left_work did, until handed out; guarded by m_mutex.
  std::vector<left_files_report> m_told;
};

}  // namespace pelmo::storage
