#include "storage/save_settings.hpp"

#include <charconv>
#include <chrono>
#include <climits>
#include <iterator>
#include <utility>
#include <vector>

#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>

#include "engine/engine_setting_limits.hpp"
#include "session/damaged_file.hpp"
#include "storage/settings_file.hpp"

namespace pelmo::storage {

namespace {

// Why a file did not load, for the log.
using load_result = save_settings::load_result;

std::string load_failure_text(load_result result, const lt::error_code& ec) {
  switch (result) {
    case load_result::not_read:
      return ec ? ec.message() : std::string("short read");
    case load_result::not_bencoded:
      return "not valid bencoding: " + ec.message();
    case load_result::not_a_dictionary:
      return "not a dictionary";
    case load_result::loaded:
      break;
  }
  return ec.message();
}

bool is_missing(load_result result, const lt::error_code& ec) {
  return result == load_result::not_read && ec == boost::system::errc::no_such_file_or_directory;
}

// The engine's reader answers 0 for the smallest 64-bit value; read the digits.
std::int64_t integer_of(const lt::bdecode_node& node) {
  const auto raw = node.data_section();  // "i<digits>e"
  std::int64_t value = 0;
  if (raw.size() >= 3) {
    const char* last = raw.data() + raw.size() - 1;
    const auto [end, error] = std::from_chars(raw.data() + 1, last, value);
    if (error == std::errc() && end == last) return value;
  }
  return node.int_value();
}

// Releases a mutex the calling thread holds once, and takes it back.
class unlock_guard {
 public:
  explicit unlock_guard(std::recursive_mutex& m) : m_mutex(m) { m_mutex.unlock(); }
  ~unlock_guard() { m_mutex.lock(); }
  unlock_guard(const unlock_guard&) = delete;
  unlock_guard& operator=(const unlock_guard&) = delete;

 private:
  std::recursive_mutex& m_mutex;
};

}  // namespace

void copy_engine_setting(const lt::settings_pack& from, int name, lt::settings_pack& to) {
  switch (name & lt::settings_pack::type_mask) {
    case lt::settings_pack::string_type_base:
      to.set_str(name, from.get_str(name));
      break;
    case lt::settings_pack::bool_type_base:
      to.set_bool(name, from.get_bool(name));
      break;
    default:
      to.set_int(name, from.get_int(name));
      break;
  }
}

std::int64_t save_settings::system_utc_now() {
  using namespace std::chrono;
  return lt::duration_cast<lt::seconds>(system_clock::now().time_since_epoch()).count();
}

// --- periodic_save ---------------------------------------------------------

save_settings::periodic_save::periodic_save(boost::asio::io_context& ioc,
                                            save_settings_interface* target,
                                            std::shared_ptr<std::recursive_mutex> mutex,
                                            pelmo::session::utc_seconds_fn clock)
    : session::periodic_operation(ioc, std::move(mutex)),
      m_target(target),
      m_clock(std::move(clock)),
      m_log(default_logger()) {}

void save_settings::periodic_save::set_logger(std::shared_ptr<logger> l) {
  session::periodic_operation::set_logger(l);
  m_log = std::move(l);
}

void save_settings::periodic_save::log(const char* line) { m_log->log(line); }

bool save_settings::periodic_save::pending() const {
  std::lock_guard<std::recursive_mutex> lock(*m_mutex);
  return m_pending;
}

void save_settings::periodic_save::request() {
  std::lock_guard<std::recursive_mutex> lock(*m_mutex);
  if (m_pending) {
    log("Save already requested");
    return;
  }
  m_pending = true;
  m_request_time = m_clock();
  log("Save requested");
}

void save_settings::periodic_save::cancel() {
  std::lock_guard<std::recursive_mutex> lock(*m_mutex);
  m_pending = false;
  m_request_time.reset();
  log("Pending save canceled");
}

void save_settings::periodic_save::check() {
  const std::int64_t now = m_clock();
  if (!m_pending || !m_request_time) return;
  // A clock that went back saves at once rather than waiting for it to catch up.
  if (now >= *m_request_time && now - *m_request_time <= delay_seconds) return;
  log("Fulfilling pending save");
  lt::error_code ec;
  {
    // The save waits for the engine's network thread, which may itself be waiting
    // for this mutex to read a setting.
    unlock_guard released(*m_mutex);
    m_target->save(ec);
  }
  if (ec) {
    log("Pending save failed");
    return;
  }
  // The save cancelled the request it fulfilled; one made since then stays pending.
  if (!m_pending) m_request_time = now;
  log("Pending save fulfilled");
}

// --- save_settings ---------------------------------------------------------

save_settings::save_settings(lt::session_handle session, std::string path,
                             pelmo::session::utc_seconds_fn clock)
    : m_session(std::move(session)),
      m_path(std::move(path)),
      m_mutex(std::make_shared<std::recursive_mutex>()),
      m_job(m_session.get_context(), this, m_mutex, std::move(clock)) {}

save_settings::~save_settings() { m_job.stop(); }

void save_settings::set_logger(std::shared_ptr<session::periodic_operation::logger> l) {
  m_log = l;
  m_job.set_logger(std::move(l));
}

void save_settings::set_error_logger(std::shared_ptr<spdlog::logger> l) {
  std::lock_guard<std::recursive_mutex> lock(*m_mutex);
  m_error_log = std::move(l);
}

void save_settings::set_int(const char* key, std::int64_t value) {
  int_callback callback;
  {
    std::lock_guard<std::recursive_mutex> lock(*m_mutex);
    m_ints[key] = value;
    m_job.request();
    callback = on_int_changed;
  }
  if (callback) callback(key, value);
}

void save_settings::set_str(const char* key, std::string value) {
  str_callback callback;
  {
    std::lock_guard<std::recursive_mutex> lock(*m_mutex);
    m_strs[key] = value;
    m_job.request();
    callback = on_str_changed;
  }
  if (callback) callback(key, value);
}

std::int64_t save_settings::get_int(const char* key, std::int64_t def) const {
  std::lock_guard<std::recursive_mutex> lock(*m_mutex);
  const auto it = m_ints.find(key);
  return it == m_ints.end() ? def : it->second;
}

std::string save_settings::get_str(const char* key, const char* def) const {
  std::lock_guard<std::recursive_mutex> lock(*m_mutex);
  const auto it = m_strs.find(key);
  if (it != m_strs.end()) return it->second;
  return def ? std::string(def) : std::string();
}

void save_settings::save(lt::error_code& ec) {
  ec.clear();
  std::uint64_t ticket = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(*m_mutex);
    ticket = ++m_snapshots_taken;
  }
  // Asked before taking the mutex: the engine answers on its network thread, which
  // may be waiting for the mutex. The engine runs what it is sent in order, so a
  // later ticket's state holds every change applied before an earlier ticket.
  lt::session_params state = m_session.session_state(lt::save_state_flags_t::all());
  // A setting missing from the engine's state holds the engine's default.
  const lt::settings_pack defaults = lt::default_settings();
  for (const int name : always_saved_engine_settings) {
    if (!state.settings.has_val(name)) copy_engine_setting(defaults, name, state.settings);
  }
  lt::entry file = lt::write_session_params(state, lt::save_state_flags_t::all());

  std::lock_guard<std::recursive_mutex> lock(*m_mutex);
  // A save that took its ticket later has written already: its state holds this
  // one's, and writing this one now would take the file back to an older state.
  // A deferred save someone asked for since then stays pending.
  if (ticket < m_snapshot_written) return;
  // One dictionary: a text replaces an integer of the same key, both replace an
  // engine entry.
  for (const auto& [key, value] : m_ints) file[key] = lt::entry(lt::entry::integer_type(value));
  for (const auto& [key, value] : m_strs) file[key] = lt::entry(value);
  std::vector<char> bytes;
  lt::bencode(std::back_inserter(bytes), file);

  if (!settings_file::replace(m_path, bytes, ec)) {
    // Kept pending for as long as it takes (a full disk gets room again): the job
    // tries again on every pass. A change that asked for no save (engine
    // settings) is retried too.
    if (m_failed_writes == 0 && m_error_log)
      m_error_log->error("Can't save the settings to {}: {}; retrying", m_path, ec.message());
    if (m_failed_writes < INT_MAX) ++m_failed_writes;
    if (!m_job.pending()) m_job.request();
    return;
  }
  if (m_failed_writes > 0 && m_error_log)
    m_error_log->warn("Settings saved to {} after {} failed attempts", m_path, m_failed_writes);
  m_failed_writes = 0;
  m_snapshot_written = ticket;
  m_job.cancel();
}

void save_settings::load(lt::error_code& ec) {
  {
    std::lock_guard<std::recursive_mutex> lock(*m_mutex);
    m_job.cancel();
    m_loaded_engine_settings.clear();
    const load_result main_result = load_file_at(m_path, ec);
    if (main_result != load_result::loaded || ec) {
      const std::string main_kept = keep_unreadable(m_path, main_result, ec);
      ec.clear();
      const std::string backup = settings_file::backup_path(m_path);
      const load_result backup_result = load_file_at(backup, ec);
      if (backup_result == load_result::loaded && !ec) {
        if (!main_kept.empty() && m_error_log)
          m_error_log->warn("Can't read {} ({}); loaded {} instead", m_path, main_kept, backup);
      } else {
        const std::string backup_kept = keep_unreadable(backup, backup_result, ec);
        // Both missing is a first start; anything else loses the user's settings.
        if ((!main_kept.empty() || !backup_kept.empty()) && m_error_log) {
          m_error_log->error(
              "Can't read {} ({}) nor {} ({}): every setting starts from its default", m_path,
              main_kept.empty() ? "missing" : main_kept, backup,
              backup_kept.empty() ? "missing" : backup_kept);
        }
      }
    }
  }
  // Started without the mutex: the job's start and stop take it themselves.
  m_job.start();
}

bool save_settings::loaded_engine_setting(int name) const {
  std::lock_guard<std::recursive_mutex> lock(*m_mutex);
  return m_loaded_engine_settings.has_val(name);
}

std::string save_settings::keep_unreadable(const std::string& path, load_result result,
                                           const lt::error_code& ec) {
  if (is_missing(result, ec)) return {};
  std::string text = load_failure_text(result, ec);
  std::error_code move_ec;
  const std::string kept = session::move_damaged_file_aside(path, move_ec);
  if (kept.empty()) return text + "; could not be kept aside: " + move_ec.message();
  return text + "; kept as " + kept;
}

save_settings::load_result save_settings::load_file_at(const std::string& path,
                                                       lt::error_code& ec) {
  std::vector<char> buffer;
  lt::bdecode_node root;
  const settings_file::read_result read = settings_file::read(path, buffer, root, ec);
  if (read == settings_file::read_result::not_read) return load_result::not_read;
  if (read == settings_file::read_result::not_bencoded) return load_result::not_bencoded;
  load_engine_state(root);
  if (root.type() != lt::bdecode_node::dict_t) return load_result::not_a_dictionary;
  for (int i = 0; i < root.dict_size(); ++i) {
    const auto [key, value] = root.dict_at(i);
    if (value.type() == lt::bdecode_node::string_t) {
      m_strs[std::string(key)] = std::string(value.string_value());
    } else if (value.type() == lt::bdecode_node::int_t) {
      m_ints[std::string(key)] = integer_of(value);
    }
  }
  return load_result::loaded;
}

lt::session_params read_engine_state(const lt::bdecode_node& root,
                                     const dropped_setting_fn& dropped) {
  // The engine takes the entries it knows; names it no longer has are skipped.
  if (root.type() != lt::bdecode_node::dict_t) return lt::session_params();
  lt::session_params params = lt::read_session_params(root, lt::save_state_flags_t::all());
  // Set by the program on every start, never taken from a file. The user agent is
  // the user's choice (the file holds it only when it differs from the engine's).
  params.settings.clear(lt::settings_pack::peer_fingerprint);
  // A hand-edited or old file must not hand the engine a value it cannot take.
  engine::drop_unacceptable_engine_settings(params.settings, dropped);
  return params;
}

void save_settings::load_engine_state(const lt::bdecode_node& root) {
  if (root.type() != lt::bdecode_node::dict_t) return;
  lt::session_params params = read_engine_state(root, [this](int index, const std::string& value) {
    const bool is_text =
        (index & lt::settings_pack::type_mask) == lt::settings_pack::string_type_base;
    m_log->warn(std::string("settings.dat: ignored invalid value of engine setting ") +
                lt::name_for_setting(index) + (is_text ? std::string() : " (" + value + ")"));
  });
  if (root.dict_find_dict("settings")) {
    m_loaded_engine_settings = params.settings;
    m_session.apply_settings(std::move(params.settings));
  }
  if (root.dict_find_dict("dht state")) m_session.set_dht_state(std::move(params.dht_state));
}

}  // namespace pelmo::storage
