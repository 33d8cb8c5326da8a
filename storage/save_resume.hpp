#pragma once
// The resume store: keeps one row per torrent in the SQLite file "resume.dat" so that
// every torrent can be added again at the next start, and re-adds them.
//
// Threads: handle_alert runs on the thread that dispatches alerts; the database, the
// two handle sets, the rotation cursor and the periodic time are touched only there,
// by store_torrent, by flush (called at shutdown from the thread that then pumps
// alerts itself, after the pump thread has stopped) and by load_all (called while the
// host is being built). The mutex guards only the load state and its count, which
// load_status hands to any thread; the outstanding count is atomic.
//
// missing_files_aborter is an engine plugin: the session owns it and calls it on its
// network thread.
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/extensions.hpp>
#include <map>
#include <mutex>

#include <libtorrent/io_context.hpp>
#include <libtorrent/operations.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>

#include "session/alert_dispatcher.hpp"

namespace libtorrent {

// The torrents stopped because their files no longer match their resume data,
// with the reason. The engine has no public way to put a torrent into its error
// state, so this record is what shows the error until the user starts the torrent
// again or removes it. Any thread may call it.
class missing_files_record {
 public:
  void set(const sha1_hash& id, const error_code& ec);
  void clear(const sha1_hash& id);
  // The reason the torrent was stopped; clear when it was not.
  error_code error_of(const sha1_hash& id) const;

 private:
  mutable std::mutex m_mutex;
  std::map<sha1_hash, error_code> m_errors;
};

// Stops a torrent whose files on disk no longer match its resume data, so that it
// is not checked into a fresh download. It stays paused and outside the queue,
// and `record` keeps the reason.
class missing_files_aborter : public plugin {
 public:
  missing_files_aborter(std::shared_ptr<spdlog::logger> logger,
                        std::shared_ptr<missing_files_record> record);

  feature_flags_t implemented_features() override;
  void added(const session_handle& ses) override;
  void on_alert(const alert* a) override;

  // True for the resume-check failures that mean files were deleted or truncated.
  static bool is_missing_files(const error_code& ec, operation_t op);

 private:
  std::shared_ptr<spdlog::logger> m_logger;
  std::shared_ptr<missing_files_record> m_record;
  io_context* m_context = nullptr;  // the session's network context, set by added()
};

class save_resume : public alert_observer {
 public:
  enum : std::int32_t { not_loaded = 0, loading = 1, loaded = 2 };
  using clock_fn = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::int64_t rotation_period_ns = 900'000'000'000;

  // Opens (creating) the database at `db_path`; without it the store still runs and
  // every statement fails and is logged. `clock` is the steady clock (tests pass
  // their own).
  save_resume(session& ses, std::shared_ptr<spdlog::logger> logger, const std::string& db_path,
              alert_dispatcher& dispatcher, clock_fn clock = {});
  ~save_resume() override;
  save_resume(const save_resume&) = delete;
  save_resume& operator=(const save_resume&) = delete;

  // Adds every stored torrent asynchronously, each from a copy of `tmpl`.
  void load_all(const add_torrent_params& tmpl);
  void load_status(std::int32_t& state, std::int32_t& count);
  // Asks every stored torrent for a last save and ends the periodic requests.
  void flush();
  // Resume-data requests not yet answered; the host pumps alerts until it is 0.
  std::int32_t outstanding() const { return m_outstanding.load(); }
  // Why a torrent was stopped at load because its files were damaged; clear when
  // it was not (or has been started again since).
  error_code missing_files_error(const sha1_hash& id) const { return m_missing->error_of(id); }

  void handle_alert(const alert* a) override;

  // Stored resume data of `info_hash` appended to `buffer`; `ec` is "no such file or
  // directory" when there is none.
  void load_resume(const sha1_hash& info_hash, std::vector<char>& buffer, std::error_code& ec);

  void store_torrent(const torrent_handle& h);

 private:
  // False when the engine reports the handle invalid (nothing was counted).
  bool request_resume_data(const torrent_handle& h);
  void on_added(const alert* a);
  // False when the handling ended early (no periodic step).
  bool on_removed(const alert* a);
  bool on_resume_data(const alert* a);
  void periodic_step();

  session& m_session;
  std::shared_ptr<missing_files_record> m_missing = std::make_shared<missing_files_record>();
  std::shared_ptr<spdlog::logger> m_logger;
  alert_dispatcher& m_dispatcher;
  clock_fn m_clock;
  sqlite3* m_db = nullptr;
  std::mutex m_mutex;
  std::int32_t m_load_state = not_loaded;
  std::int32_t m_load_count = 0;
  // Ordered by the identity of the torrent object, so a handle whose torrent is
  // gone still finds its entry.
  std::set<torrent_handle> m_save_set;
  std::set<torrent_handle>::iterator m_cursor;
  std::set<torrent_handle> m_excluded;
  std::chrono::steady_clock::time_point m_last_periodic;
  std::atomic<std::int32_t> m_outstanding{0};
  bool m_flushing = false;
};

}  // namespace libtorrent
