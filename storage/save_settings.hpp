#pragma once
// The program's own settings (named integers and named texts), kept in memory and
// persisted together with the engine's session state in "settings.dat".
//
// Owned by the session host, which constructs it, sets "save_path", hands it the
// settings logger, loads it, assigns the change callbacks and saves it at shutdown.
// Any thread may call the interface. One recursive mutex, shared with the deferred
// save job, guards the maps, the failed-write counter, the job's pending state and
// the file. Change callbacks run on the caller's thread after the mutex is released.
// A failed save stays pending and is retried on every pass of the job for as long
// as the process runs; the last good file and its backup are never touched by it.
// The store never waits for the engine while holding the mutex: the engine's network
// thread reads and writes settings too (web API, remote access). Saves that run at
// once reach the file in the order they asked the engine for its state, so a save
// that returned is never undone by one that started before it.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <spdlog/logger.h>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/session_handle.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>

#include "session/clock.hpp"
#include "session/periodic_operation.hpp"
#include "storage/save_settings_interface.hpp"

namespace pelmo::storage {

using dropped_setting_fn = std::function<void(int index, const std::string& value)>;

// The engine's part of a decoded settings file: its settings, without those the
// program sets on every start and without values the engine must not get (each
// passed to `dropped`), and its DHT state. Empty for a root that is no dictionary.
lt::session_params read_engine_state(const lt::bdecode_node& root,
                                     const dropped_setting_fn& dropped);

// The engine settings the host starts with values of its own and sets once the file
// is in. A save writes their values even where they equal the engine's defaults
// (the engine writes only those that differ): a choice the user made that matches
// the default is then told apart from a file that never named the setting.
inline constexpr int always_saved_engine_settings[] = {
    lt::settings_pack::listen_interfaces, lt::settings_pack::enable_dht,
    lt::settings_pack::enable_lsd, lt::settings_pack::enable_upnp,
    lt::settings_pack::enable_natpmp};

// Sets `name` in `to` to its value in `from`.
void copy_engine_setting(const lt::settings_pack& from, int name, lt::settings_pack& to);

class save_settings : public save_settings_interface {
 public:
  // What came of reading one settings file.
  enum class load_result : int {
    loaded = 0,
    not_read = 1,
    not_bencoded = 2,
    not_a_dictionary = 3,
  };

  // Present UTC time in whole seconds since the epoch.
  static std::int64_t system_utc_now();

  // Writes the file a few seconds after the first unsaved change. Runs on its own
  // worker (started by save_settings::load); request, cancel and check take the
  // store's mutex.
  class periodic_save : public session::periodic_operation {
   public:
    // A change is saved once more than this many whole seconds have passed.
    static constexpr std::int64_t delay_seconds = 5;

    periodic_save(boost::asio::io_context& ioc, save_settings_interface* target,
                  std::shared_ptr<std::recursive_mutex> mutex,
                  pelmo::session::utc_seconds_fn clock);

    // Also used for the job's own lines. Call before start().
    void set_logger(std::shared_ptr<logger> l);

    void request();
    void cancel();
    // Called with the store's mutex held exactly once by the calling thread (the
    // worker's pass); it is released while the save asks the engine for its state.
    void check() override;

    bool pending() const;

   private:
    void log(const char* line);

    save_settings_interface* m_target;
    bool m_pending = false;
    std::optional<std::int64_t> m_request_time;  // empty: not-a-date-time
    pelmo::session::utc_seconds_fn m_clock;
    std::shared_ptr<logger> m_log;
  };

  using int_callback = std::function<void(const std::string& key, std::int64_t value)>;
  using str_callback = std::function<void(const std::string& key, const std::string& value)>;

  save_settings(lt::session_handle session, std::string path,
                pelmo::session::utc_seconds_fn clock = &system_utc_now);
  // Stops the job (waiting for its worker); does not save.
  ~save_settings() override;
  save_settings(const save_settings&) = delete;
  save_settings& operator=(const save_settings&) = delete;

  void save(lt::error_code& ec) override;
  void set_int(const char* key, std::int64_t value) override;
  void set_str(const char* key, std::string value) override;
  std::int64_t get_int(const char* key, std::int64_t def) const override;
  std::string get_str(const char* key, const char* def) const override;

  // Loads the file, else its backup, then starts the deferred save job. Values set
  // before survive unless the file holds the same key of the same kind.
  void load(lt::error_code& ec);
  // Whether the engine settings the last load handed to the engine hold `name`. The
  // engine saves only values that differ from its defaults, the store also those of
  // always_saved_engine_settings.
  bool loaded_engine_setting(int name) const;
  void set_logger(std::shared_ptr<session::periodic_operation::logger> l);
  // Where failed saves and unreadable files are reported (error level). Call it
  // before load().
  void set_error_logger(std::shared_ptr<spdlog::logger> l);

  // Assigned by the owner after loading, before other threads use the store.
  int_callback on_int_changed;
  str_callback on_str_changed;

  // For driving the job by hand (tests): lock mutex() once, then job().check().
  periodic_save& job() { return m_job; }
  const std::shared_ptr<std::recursive_mutex>& mutex() const { return m_mutex; }

 private:
  load_result load_file_at(const std::string& path, lt::error_code& ec);
  // Moves an existing file that did not load aside, so that the next save cannot
  // overwrite it; returns what happened for the log line ("" when it is missing).
  std::string keep_unreadable(const std::string& path, load_result result,
                              const lt::error_code& ec);
  void load_engine_state(const lt::bdecode_node& root);

  lt::session_handle m_session;
  std::string m_path;
  std::map<std::string, std::int64_t> m_ints;
  std::map<std::string, std::string> m_strs;
  lt::settings_pack m_loaded_engine_settings;
  std::shared_ptr<std::recursive_mutex> m_mutex;
  periodic_save m_job;
  int m_failed_writes = 0;  // consecutive
  // Saves number the engine states they ask for; the file holds the state of the
  // highest number written, never an older one after it. Guarded by m_mutex.
  std::uint64_t m_snapshots_taken = 0;
  std::uint64_t m_snapshot_written = 0;
  std::shared_ptr<session::periodic_operation::logger> m_log =
      session::periodic_operation::default_logger();
  std::shared_ptr<spdlog::logger> m_error_log;
};

}  // namespace pelmo::storage
