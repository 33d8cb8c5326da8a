#include "storage/auto_load.hpp"

#include <exception>
#include <filesystem>
#include <limits>
#include <memory>
#include <system_error>
#include <utility>

#include <boost/asio/post.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/torrent_info.hpp>

namespace pelmo::storage {

namespace {

namespace fs = std::filesystem;

// The extension runs from the last dot and is compared with case, so "a.TORRENT"
// and "a.torrent.part" (a download in progress) are left alone.
bool has_torrent_extension(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot != std::string::npos && name.compare(dot, std::string::npos, ".torrent") == 0;
}

int to_interval(std::int64_t value) {
  if (value > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (value < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(value);
}

}  // namespace

auto_load::auto_load(torrent_adder& adder, save_settings_interface& settings, first_scan first)
    : m_timer(m_ios),
      m_work(boost::asio::make_work_guard(m_ios)),
      m_settings(settings),
      m_adder(adder),
      m_waiting_for_settings(first == first_scan::after_settings) {
  m_params.save_path = ".";
  const bool soon = first == first_scan::soon;
  m_thread = std::thread([this, soon] { worker_main(soon); });
  if (soon) apply_settings();
}

void auto_load::apply_settings() {
  bool was_waiting = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    was_waiting = m_waiting_for_settings;
    m_waiting_for_settings = false;
  }
  // The folder comes last: setting it starts a scan, which must already see
  // whether to keep the files and where to save.
  const std::int64_t interval = m_settings.get_int("autoload_interval", -1);
  if (interval != -1) set_interval(to_interval(interval));
  const std::int64_t remove = m_settings.get_int("autoload_remove", -1);
  if (remove != -1) set_remove(remove != 0);
  std::string save_path = m_settings.get_str("save_path", ".");
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_params.save_path = std::move(save_path);
  }
  const std::string dir = m_settings.get_str("autoload_dir", "");
  if (!dir.empty()) set_dir(dir);
  if (was_waiting) schedule_scan(std::chrono::seconds(1));
}

auto_load::~auto_load() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping = true;
  }
  // Wakes the worker whether it waits for the timer or for new work; pending
  // handlers are dropped with the io_context.
  m_ios.stop();
  m_thread.join();
}

void auto_load::set_dir(const std::string& dir) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_dir = dir;
    m_settings.set_str("autoload_dir", dir);
  }
  schedule_scan(std::chrono::seconds(0));
}

std::string auto_load::dir() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_dir;
}

void auto_load::set_interval(int seconds) {
  // A negative pause would make the worker rescan without rest.
  if (seconds < 0) seconds = 0;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (seconds == m_interval) return;
    m_interval = seconds;
    m_settings.set_int("autoload_interval", seconds);
  }
  if (seconds != 0) {
    schedule_scan(std::chrono::seconds(seconds));
  } else {
    cancel_scans();
  }
}

int auto_load::interval() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_interval;
}

void auto_load::set_remove(bool remove) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_remove = remove;
  m_settings.set_int("autoload_remove", remove ? 1 : 0);
}

bool auto_load::remove_files() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_remove;
}

lt::add_torrent_params auto_load::params() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_params;
}

void auto_load::set_params(const lt::add_torrent_params& params) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_params = params;
}

void auto_load::worker_main(bool arm_first_scan) {
  // The first scan runs one second after construction, unless the settings are
  // still to come.
  if (arm_first_scan) arm_timer(std::chrono::seconds(1));
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_stopping) return;
    }
    // With the work guard, run() returns only when the destructor stops the
    // context (stopping is set by then) or when a handler throws. While no scan
    // is pending it blocks instead of spinning.
    try {
      m_ios.run();
    } catch (const std::exception&) {
      // A failed scan must not end the watcher; the loop runs the context again.
    }
  }
}

void auto_load::arm_timer(std::chrono::seconds delay) {
  PELMO_ASSERT_THREAD(m_worker_thread);
  m_timer.expires_after(delay);
  m_timer.async_wait([this](const boost::system::error_code& ec) { scan(ec); });
}

void auto_load::schedule_scan(std::chrono::seconds delay) {
  boost::asio::post(m_ios, [this, delay] { arm_timer(delay); });
}

void auto_load::cancel_scans() {
  boost::asio::post(m_ios, [this] { m_timer.cancel(); });
}

void auto_load::scan(const boost::system::error_code& ec) {
  PELMO_ASSERT_THREAD(m_worker_thread);
  if (ec) return;  // cancelled or replaced by a newer wait

  std::string dir;
  bool remove = true;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopping || m_interval == 0) {
      ++m_scan_count;
      return;
    }
    dir = m_dir;
    remove = m_remove;
  }

  try {
    scan_folder(dir, remove);
  } catch (const std::exception&) {
    // Out of memory or the like: keep the schedule below going.
  }

  int interval = 0;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    interval = m_interval;
  }
  if (interval != 0) arm_timer(std::chrono::seconds(interval));
  ++m_scan_count;
}

void auto_load::scan_folder(const std::string& dir, bool remove) {
  PELMO_ASSERT_THREAD(m_worker_thread);
  std::error_code ec;
  for (fs::directory_iterator it(fs::path(dir), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    const std::string name = path.filename().string();
    if (!has_torrent_extension(name)) continue;

    // Remembered by full path: the same name in another folder is another file.
    const std::string known_key = path.string();
    if (m_known.count(known_key) != 0) {
      if (!remove) continue;
      std::error_code remove_ec;
      if (fs::remove(path, remove_ec)) m_known.erase(known_key);
      continue;
    }

    // Reading a fifo or device would block the worker (and so the destructor).
    std::error_code type_ec;
    if (!fs::is_regular_file(path, type_ec)) continue;

    lt::error_code load_ec;
    auto ti = std::make_shared<lt::torrent_info>(path.string(), load_ec);
    if (load_ec) continue;  // not (yet) a valid torrent: tried again next scan

    lt::add_torrent_params atp = params();
    atp.ti = std::move(ti);
    // Not stored (the adder logged why): the file stays for the next scan.
    lt::error_code add_ec;
    if (!add_torrent_to(m_adder, std::move(atp), add_ec)) continue;

    if (remove) {
      std::error_code remove_ec;
      fs::remove(path, remove_ec);
    } else {
      m_known.insert(known_key);
    }
  }
}

}  // namespace pelmo::storage
