#pragma once
// The auto-load folder watcher: scans one folder on a timer and adds every
// ".torrent" file in it to the session, then deletes the file or remembers it so
// that it is not added twice.
//
// The host owns one for the whole run. It owns a worker thread running its own
// io_context; the timer, the scans and the known names belong to that thread
// alone (setters post their timer changes to it; m_worker_thread checks it).
// Setters and getters may be called from any thread; one mutex guards the folder,
// the interval, the remove flag, the add template and the stopping flag. The settings store is
// called with that mutex held. The destructor stops the worker and joins it; the adder must
// outlive the watcher.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <libtorrent/add_torrent_params.hpp>

#include "session/thread_checker.hpp"
#include "storage/save_settings_interface.hpp"
#include "storage/torrent_adder.hpp"

namespace pelmo::storage {

class auto_load {
 public:
  static constexpr int default_interval = 20;  // seconds

  // When the first scan runs: a second after construction, or a second after
  // apply_settings() for an owner whose settings are not read yet.
  enum class first_scan { soon, after_settings };

  // Torrents go through `adder` (not owned); a file whose torrent could not be
  // stored stays in the folder. The folder, interval, remove flag and the save
  // path of the add template are read from `settings` ("autoload_dir",
  // "autoload_interval", "autoload_remove", "save_path") and changes are written
  // back. It is not owned and must outlive the watcher. With first_scan::after_settings the
  // store is read, and anything scanned, only once apply_settings() is called.
  auto_load(torrent_adder& adder, save_settings_interface& settings,
            first_scan first = first_scan::soon);
  ~auto_load();

  // Takes the folder, interval, remove flag and save path the settings store
  // holds now; a watcher built before its owner read the settings file starts
  // scanning here.
  void apply_settings();

  auto_load(const auto_load&) = delete;
  auto_load& operator=(const auto_load&) = delete;

  // Watches `dir` (relative to the working folder unless absolute) and scans it
  // at once.
  void set_dir(const std::string& dir);
  std::string dir() const;

  // Seconds between the end of one scan and the next; 0 turns scanning off.
  void set_interval(int seconds);
  int interval() const;

  void set_remove(bool remove);
  bool remove_files() const;

  lt::add_torrent_params params() const;
  void set_params(const lt::add_torrent_params& params);

  // Number of timer expiries handled so far (each one a scan, or a skipped scan
  // while the interval is 0); lets callers see that a scan has finished.
  std::uint64_t scan_count() const { return m_scan_count.load(); }
  // The worker thread, so that its own CPU time can be read (pthread_getcpuclockid).
  std::thread::native_handle_type worker_handle() { return m_thread.native_handle(); }

 private:
  void worker_main(bool arm_first_scan);
  void scan(const boost::system::error_code& ec);
  void scan_folder(const std::string& dir, bool remove);
  // Worker thread only.
  void arm_timer(std::chrono::seconds delay);
  // Any thread: hands the timer change to the worker.
  void schedule_scan(std::chrono::seconds delay);
  void cancel_scans();

  boost::asio::io_context m_ios;
  boost::asio::steady_timer m_timer;
  // Keeps the worker blocked in run() while no scan is pending (interval 0)
  // instead of letting it return and loop.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
  save_settings_interface& m_settings;  // not owned
  torrent_adder& m_adder;               // not owned

  mutable std::mutex m_mutex;
  bool m_remove = true;
  lt::add_torrent_params m_params;
  std::string m_dir = "./autoload";
  int m_interval = default_interval;
  bool m_stopping = false;
  bool m_waiting_for_settings = false;  // no scan is armed until apply_settings()

  std::set<std::string> m_known;            // paths added and kept; worker thread only
  session::thread_checker m_worker_thread;  // binds on the worker's first check
  std::atomic<std::uint64_t> m_scan_count{0};
  std::thread m_thread;
};

}  // namespace pelmo::storage
