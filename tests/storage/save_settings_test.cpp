/*
 * Tests a store of integer and text settings that saves them, together with the libtorrent
 * engine's state, into one bencoded file, with a backup, a temporary file and damaged copies next
 * to it. Each test builds a loopback-only session with make_session and a store with the fixture's
 * make_store, which gives it the fake clock and the recording logger. The tests then drive set,
 * get, save, load and single passes of the store's job, and check the files on disk and the logged
 * lines. The fake clock lets timing tests step time by hand, and run_check imitates one worker
 * pass. Stores that loaded start a worker that is slow to stop, so those tests collect them and
 * stop them in parallel with destroy_together.
 */
#include "storage/save_settings.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include "tests/support/loopback_swarm.hpp"

#include "tests/support/loopback_swarm.hpp"
#include "tests/support/test_log_sink.hpp"

namespace pelmo::storage {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The fake clock starts here; timing steps give their times as seconds added to this value.
constexpr std::int64_t t0 = 1'700'000'000;

// Removed with its content at the end of the test.
using temp_folder = loopback::temp_folder;

// Listens only on loopback port 0, so the system picks a free port, and turns off DHT, LSD, UPnP
// and NAT-PMP so no test reaches the network. With alert_mask 0 the session posts no alerts. The
// user_agent parameter lets a test tell which session's value ended up in a saved file.
std::unique_ptr<lt::session> make_session(const std::string& user_agent = "pelmo-test") {
  lt::settings_pack pack;
  pack.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
  pack.set_bool(lt::settings_pack::enable_dht, false);
  pack.set_bool(lt::settings_pack::enable_lsd, false);
  pack.set_bool(lt::settings_pack::enable_upnp, false);
  pack.set_bool(lt::settings_pack::enable_natpmp, false);
  pack.set_str(lt::settings_pack::user_agent, user_agent);
  pack.set_int(lt::settings_pack::alert_mask, 0);
  return std::make_unique<lt::session>(lt::session_params(std::move(pack)));
}

// Keeps the job's lines; a hook sees each line as it is written.
class recording_logger : public pelmo::session::periodic_operation::logger {
 public:
  // The hook is copied under the lock but called after the lock is released. std::mutex is not
  // recursive, so a hook that calls count or set_hook does not deadlock. notify_all comes after
  // the push, so a waiter that wakes finds the new line.
  void log(const std::string& line) override {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_lines.push_back(line);
      hook = m_hook;
    }
    m_changed.notify_all();
    if (hook) hook(line);
  }
  // Counts exact, whole-line matches only, so a line that merely contains the text is not counted.
  int count(const std::string& line) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(std::count(m_lines.begin(), m_lines.end(), line));
  }
  // The predicate searches every line recorded so far, so a line logged before the wait began
  // still counts. Returns false if the timeout passes first.
  bool wait_for(const std::string& line, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] {
      return std::find(m_lines.begin(), m_lines.end(), line) != m_lines.end();
    });
  }
  void set_hook(std::function<void(const std::string&)> hook) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hook = std::move(hook);
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::string> m_lines;
  std::function<void(const std::string&)> m_hook;
};

// The time lives in a shared atomic. Each function returned by fn() holds its own pointer to it,
// so the store sees every later set(), also from its worker thread, and the value stays alive as
// long as any copy of the function does.
class fake_clock {
 public:
  pelmo::session::utc_seconds_fn fn() const {
    auto now = m_now;
    return [now] { return now->load(); };
  }
  void set(std::int64_t t) { m_now->store(t); }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> m_now =
      std::make_shared<std::atomic<std::int64_t>>(t0);
};

// Returns an empty string when the file is missing or cannot be opened, because the iterator range
// is then empty.
std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Opens in binary mode and truncates first, so embedded NUL bytes and exact lengths are written as
// given.
void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// lt::bencode writes dictionary keys in sorted order, so equal entries always give equal bytes.
std::string bencoded(const lt::entry& e) {
  std::string out;
  lt::bencode(std::back_inserter(out), e);
  return out;
}

// A settings file holding one text "from" naming where it came from, and one integer.
std::string settings_bytes(const std::string& from, std::int64_t n) {
  // The same arguments give the same bytes, so the rotation tests can compare the backup with the
  // file byte for byte. Load tests read "from" to see which file was loaded.
  lt::entry e(lt::entry::dictionary_t);
  e["from"] = from;
  e["n"] = lt::entry::integer_type(n);
  return bencoded(e);
}

// Runs one pass of the job as its worker does: with the store's mutex held once.
void run_check(save_settings& store) {
  // Holding the lock for the whole pass keeps setters on other threads out until check returns.
  // The mutex is recursive, so locking it again on this thread inside the pass would not block.
  std::lock_guard<std::recursive_mutex> lock(*store.mutex());
  store.job().check();
}

// A loaded store's job takes about a second to stop; stop several at once.
void destroy_together(std::vector<std::unique_ptr<save_settings>>& stores) {
  // Each reset runs on its own thread, so the slow stops overlap instead of adding up. The threads
  // hold references to the vector's elements, so the vector must not change until every join has
  // returned.
  std::vector<std::thread> threads;
  for (auto& store : stores) threads.emplace_back([&store] { store.reset(); });
  for (auto& t : threads) t.join();
}

// Members initialize in declaration order: folder exists before path is derived from it, and
// error_sink exists before error_logger wraps it. In reverse, ses is destroyed first and folder
// last, after every store local to a test body is gone.
class save_settings_test : public ::testing::Test {
 protected:
  // The store is tied to the given session, the fixture's path and the fake clock, and its job
  // writes to the recording logger. No error logger is attached here; tests that check error lines
  // call set_error_logger themselves.
  std::unique_ptr<save_settings> make_store(lt::session& ses) {
    auto store = std::make_unique<save_settings>(ses, path, clock.fn());
    store->set_logger(log);
    return store;
  }

  temp_folder folder;
  const std::string path = folder.file("settings.dat");
  const std::string bak = path + ".bak";
  const std::string tmp = path + ".tmp";
  fake_clock clock;
  std::shared_ptr<recording_logger> log = std::make_shared<recording_logger>();
  std::shared_ptr<test_log_sink> error_sink = std::make_shared<test_log_sink>();
  std::shared_ptr<spdlog::logger> error_logger =
      std::make_shared<spdlog::logger>("settings", error_sink);
  std::unique_ptr<lt::session> ses = make_session();
};

// setup runs on a fresh store. want_int is what get_int returns with default 7, and want_str is
// what get_str returns with str_default.
struct get_case {
  const char* name;
  std::function<void(save_settings&)> setup;
  const char* str_default;
  std::int64_t want_int;
  std::string want_str;
};

// An integer and a text under the same key are separate slots. "text only" still gives the integer
// default 7, and "both kinds" keeps both values. A null text default gives "". The last write wins
// even when it is "", and "K" does not match "k".
TEST_F(save_settings_test, get_answers_stored_value_or_default_per_kind) {
  const get_case cases[] = {
      {"missing", [](save_settings&) {}, "d", 7, "d"},
      {"null text default", [](save_settings&) {}, nullptr, 7, ""},
      {"integer only", [](save_settings& s) { s.set_int("k", 3); }, "d", 3, "d"},
      {"text only", [](save_settings& s) { s.set_str("k", "x"); }, "d", 7, "x"},
      {"replaced",
       [](save_settings& s) {
         s.set_int("k", 3);
         s.set_int("k", -4);
         s.set_str("k", "x");
         s.set_str("k", "");
       },
       "d", -4, ""},
      {"both kinds",
       [](save_settings& s) {
         s.set_int("k", 3);
         s.set_str("k", "x");
       },
       "d", 3, "x"},
      {"keys are byte strings", [](save_settings& s) { s.set_int("K", 3); }, "d", 7, "d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = make_store(*ses);
    c.setup(*store);
    EXPECT_EQ(store->get_int("k", 7), c.want_int);
    EXPECT_EQ(store->get_str("k", c.str_default), c.want_str);
  }
}

// Covers both int64 extremes, zero, an empty text, UTF-8 bytes and a text with an embedded NUL.
// The extremes and the NUL would show a round trip that goes through decimal text or C strings.
TEST_F(save_settings_test, values_survive_save_and_load_in_a_new_store) {
  const std::pair<const char*, std::int64_t> ints[] = {
      {"autoload_interval", 60},
      {"negative", -42},
      {"zero", 0},
      {"largest", std::numeric_limits<std::int64_t>::max()},
      {"smallest", std::numeric_limits<std::int64_t>::min()},
  };
  const std::pair<const char*, std::string> strs[] = {
      {"save_path", "/home/someone/Downloads"},
      {"empty", ""},
      {"language", "de"},
      {"utf-8",
       "Gr\xc3\xbc\xc3\x9f"
       "e \xe2\x9c\x93"},
      {"binary", std::string("a\0b:e", 5)},
  };
  {
    auto store = make_store(*ses);
    for (const auto& [key, value] : ints) store->set_int(key, value);
    for (const auto& [key, value] : strs) store->set_str(key, value);
    // "both" holds an integer and a text at once. After the round trip only the text is expected,
    // and the integer falls back to its default.
    store->set_int("both", 5);
    store->set_str("both", "five");
    lt::error_code ec;
    store->save(ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  // The loaded engine state is applied to a second, fresh session. The loaded store is stopped
  // through destroy_together because loading starts its worker.
  auto other_session = make_session();
  std::vector<std::unique_ptr<save_settings>> stores;
  stores.push_back(make_store(*other_session));
  auto& loaded = *stores.back();
  lt::error_code ec;
  loaded.load(ec);
  EXPECT_FALSE(ec) << ec.message();
  for (const auto& [key, value] : ints) EXPECT_EQ(loaded.get_int(key, 1), value) << key;
  for (const auto& [key, value] : strs) EXPECT_EQ(loaded.get_str(key, "-"), value) << key;
  // Written once, as the text.
  EXPECT_EQ(loaded.get_str("both", "-"), "five");
  EXPECT_EQ(loaded.get_int("both", -1), -1);
  destroy_together(stores);
}

TEST_F(save_settings_test, file_is_one_dictionary_of_engine_state_and_settings_mode_0600) {
  // With umask 022 a new file would get 0644. The test expects 0600 anyway, and also that the
  // stale 0644 .tmp left beforehand is gone. The old umask is restored before the first ASSERT, so
  // a failure cannot leave it changed.
  const mode_t old_mask = ::umask(022);
  write_bytes(tmp, "stale leftover");
  ::chmod(tmp.c_str(), 0644);
  auto store = make_store(*ses);
  store->set_int("count", -3);
  store->set_str("name", "value");
  store->set_int("settings", 1);  // a setting replaces an engine entry of its key
  lt::error_code ec;
  store->save(ec);
  ::umask(old_mask);
  ASSERT_FALSE(ec) << ec.message();

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The 0777 mask drops the file-type bits from st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(tmp));
  // There was no previous file, so nothing was rotated into a backup.
  EXPECT_FALSE(fs::exists(bak));

  const std::string bytes = read_bytes(path);
  lt::error_code dec;
  const lt::bdecode_node root = lt::bdecode(bytes, dec);
  ASSERT_FALSE(dec) << dec.message();
  ASSERT_EQ(root.type(), lt::bdecode_node::dict_t);
  EXPECT_EQ(root.dict_find_int_value("count", 0), -3);
  EXPECT_EQ(root.dict_find_string_value("name"), "value");
  EXPECT_EQ(root.dict_find_int_value("settings", 0), 1);
  // The engine's state sits in nested dictionaries, such as "dht state", next to the store's own
  // top-level keys.
  EXPECT_TRUE(root.dict_find_dict("dht state"));
  // Bencoding requires sorted keys; re-encoding the decoded file gives the same bytes.
  EXPECT_EQ(bencoded(lt::entry(root)), bytes);
  // Every successful save ends any pending save, also when none was pending.
  EXPECT_EQ(log->count("Pending save canceled"), 1);
}

// A nullptr in main_before or bak_before means that file is absent before the save; in bak_after
// it means no backup may exist afterwards.
struct rotation_case {
  const char* name;
  const char* main_before;  // nullptr: no file
  const char* bak_before;
  const char* bak_after;
};

// The previous file becomes the backup only if it decodes as a dictionary. A corrupt file or a
// list leaves a good backup untouched, and with no previous file an existing backup stays as it
// was. In every case the new file holds "from" = "new".
TEST_F(save_settings_test, save_rotates_only_a_loadable_previous_file_into_the_backup) {
  const std::string good_main = settings_bytes("main", 1);
  const std::string good_bak = settings_bytes("bak", 2);
  const rotation_case cases[] = {
      {"no files", nullptr, nullptr, nullptr},
      {"backup only", nullptr, good_bak.c_str(), good_bak.c_str()},
      {"file only", good_main.c_str(), nullptr, good_main.c_str()},
      {"both", good_main.c_str(), good_bak.c_str(), good_main.c_str()},
      {"corrupt file keeps good backup", "garbage", good_bak.c_str(), good_bak.c_str()},
      {"list file keeps good backup", "li1ee", good_bak.c_str(), good_bak.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a clean folder, so files left by an earlier case cannot decide this
    // one.
    fs::remove(path);
    fs::remove(bak);
    if (c.main_before) write_bytes(path, c.main_before);
    if (c.bak_before) write_bytes(bak, c.bak_before);
    auto store = make_store(*ses);
    store->set_str("from", "new");
    lt::error_code ec;
    store->save(ec);
    ASSERT_FALSE(ec) << ec.message();
    if (c.bak_after) {
      EXPECT_EQ(read_bytes(bak), c.bak_after);
    } else {
      EXPECT_FALSE(fs::exists(bak));
    }
    lt::error_code dec;
    const std::string bytes = read_bytes(path);
    EXPECT_EQ(lt::bdecode(bytes, dec).dict_find_string_value("from"), "new");
  }
}

// Two good saves leave the second version in the file and the first in the backup. The directory
// then placed at the .tmp path has content, so it cannot be replaced or opened as a file.
TEST_F(save_settings_test, two_failed_saves_in_a_row_keep_the_last_good_settings) {
  {
    auto store = make_store(*ses);
    store->set_str("color", "red");
    lt::error_code ec;
    store->save(ec);
    ASSERT_FALSE(ec);
    store->set_int("n", 2);
    store->save(ec);  // the previous file becomes the backup
    ASSERT_FALSE(ec);
    const std::string good = read_bytes(path);
    const std::string good_bak = read_bytes(bak);

    // The temporary file cannot be created (a folder is in the way, even for root).
    fs::create_directories(fs::path(tmp) / "blocker");
    store->set_str("color", "blue");
    store->set_int("n", 3);
    // Each attempt must report an error. After both, the file and the backup must still hold
    // exactly their bytes from before the failures.
    for (int i = 0; i < 2; ++i) {
      store->save(ec);
      EXPECT_TRUE(ec);
    }
    EXPECT_EQ(read_bytes(path), good);
    EXPECT_EQ(read_bytes(bak), good_bak);
  }
  // A new store on a new session must load the last good values, red and 2, not the failed blue
  // and 3.
  auto other_session = make_session();
  std::vector<std::unique_ptr<save_settings>> stores;
  stores.push_back(make_store(*other_session));
  lt::error_code ec;
  stores.back()->load(ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(stores.back()->get_str("color", "-"), "red");
  EXPECT_EQ(stores.back()->get_int("n", 0), 2);
  destroy_together(stores);
}

TEST_F(save_settings_test, short_write_leaves_previous_file_and_no_temporary) {
  auto store = make_store(*ses);
  store->set_str("color", "red");
  lt::error_code ec;
  store->save(ec);
  ASSERT_FALSE(ec);
  const std::string good = read_bytes(path);

  // The 4096-byte text makes the new file far larger than the 100-byte limit set below, while the
  // earlier file was written with no limit in place.
  store->set_str("color", std::string(4096, 'b'));
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // The default action of SIGXFSZ ends the process, so the signal is ignored and the write fails
  // with EFBIG instead. The limit and the handler are restored before any assertion.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old_limit;
  small.rlim_cur = 100;  // the write stops part-way with EFBIG
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  store->save(ec);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);

  // EFBIG is compared in the generic category. The file keeps its old bytes, the partial temporary
  // file is removed, and no backup appears because nothing was rotated.
  EXPECT_EQ(ec, lt::error_code(EFBIG, boost::system::generic_category()));
  EXPECT_EQ(read_bytes(path), good);
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_FALSE(fs::exists(bak));
}

// Ten failed saves keep the job pending and never log a cancel, and the error logger gets one line
// for the whole run. The first success clears pending and reports the count of failures.
TEST_F(save_settings_test, failed_writes_stay_pending_until_one_succeeds) {
  auto store = make_store(*ses);
  store->set_error_logger(error_logger);
  fs::create_directories(fs::path(tmp) / "blocker");
  store->set_int("n", 1);
  lt::error_code ec;
  for (int i = 1; i <= 10; ++i) {
    store->save(ec);
    EXPECT_TRUE(ec);
    EXPECT_TRUE(store->job().pending()) << "failure " << i;
  }
  EXPECT_EQ(log->count("Pending save canceled"), 0);
  // Reported once per run of failures, not once per attempt.
  EXPECT_EQ(error_sink->lines().size(), 1u);
  EXPECT_TRUE(error_sink->contains("[error] Can't save the settings to " + path + ": File exists"));

  fs::remove_all(tmp);
  store->save(ec);
  EXPECT_FALSE(ec);
  EXPECT_FALSE(store->job().pending());
  EXPECT_TRUE(error_sink->contains("Settings saved to " + path + " after 10 failed attempts"));

  // A save nothing asked for (engine settings changed) that fails is retried too.
  fs::create_directories(fs::path(tmp) / "blocker");
  store->save(ec);
  EXPECT_TRUE(ec);
  EXPECT_TRUE(store->job().pending());
}

// missing tells an absent file apart from an empty one. want_from is the "from" of the file that
// load is expected to use.
struct fallback_case {
  const char* name;
  std::string main;
  bool missing;  // no file at all
  const char* want_from;
};

// A valid settings dictionary of exactly `size` bytes, padded by one long text.
std::string padded_file(std::size_t size) {
  // The head is 18 bytes. For a size of 8,000,000, pad = 8,000,000 - 18 - 7 - 2 = 7,999,973. Its 7
  // digits give 18 + 7 + 1 + 7,999,973 + 1 = 8,000,000 bytes. The sum only holds while pad has
  // exactly 7 digits.
  const std::string head = "d4:from4:main3:pad";
  // head, 7 digits of length, ":", the padding, "e".
  const std::size_t pad = size - head.size() - 7 - 2;
  return head + std::to_string(pad) + ":" + std::string(pad, 'x') + "e";
}

// A file of 8,000,000 bytes loads and one byte more falls back to the backup, so the limit
// includes 8,000,000. "preset" is set before load and stays, because neither file has save_path.
TEST_F(save_settings_test, load_falls_back_to_backup_when_file_does_not_load) {
  const std::string at_limit = padded_file(8000000);
  const std::string over_limit = padded_file(8000001);
  ASSERT_EQ(at_limit.size(), 8000000u);
  ASSERT_EQ(over_limit.size(), 8000001u);
  const fallback_case cases[] = {
      {"good file", settings_bytes("main", 1), false, "main"},
      {"missing file", "", true, "bak"},
      {"empty file", "", false, "bak"},
      {"garbage", "this is not bencoding", false, "bak"},
      {"truncated dictionary", "d4:from4:main", false, "bak"},
      {"list root", "l4:from4:maine", false, "bak"},
      {"exactly 8,000,000 bytes", at_limit, false, "main"},
      {"8,000,001 bytes", over_limit, false, "bak"},
  };
  // Written once for all cases. Every case that expects "bak" depends on the earlier loads leaving
  // this backup in place.
  write_bytes(bak, settings_bytes("bak", 2));
  std::vector<std::unique_ptr<save_settings>> stores;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path);
    if (!c.missing) write_bytes(path, c.main);
    stores.push_back(make_store(*ses));
    auto& store = *stores.back();
    store.set_str("save_path", "preset");
    lt::error_code ec;
    store.load(ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(store.get_str("from", "-"), c.want_from);
    EXPECT_EQ(store.get_str("save_path", "-"), "preset");
  }
  destroy_together(stores);
}

// An unreadable file is renamed to .damaged, or to .damaged.2 when .damaged already exists, and
// one line is logged. The line is a warning when the backup could be loaded and an error when
// nothing could. Two missing files count as a first start and log nothing.
TEST_F(save_settings_test, unreadable_files_are_kept_aside_and_logged) {
  const std::string good_bak = settings_bytes("bak", 2);
  struct unreadable_case {
    const char* name;
    const char* main;  // nullptr: no file
    const char* backup;
    const char* earlier_copy;  // an earlier kept copy of settings.dat
    const char* want_from;
    std::size_t want_lines;
    std::vector<std::string> want_in_log;
    std::vector<std::pair<std::string, std::string>> want_kept;  // name, bytes
  };
  const unreadable_case cases[] = {
      {"both missing: a first start", nullptr, nullptr, nullptr, "-", 0, {}, {}},
      {"both corrupt",
       "garbage",
       "d4:from",
       nullptr,
       "-",
       1,
       {"[error] Can't read " + path + " (not valid bencoding: ",
        "; kept as " + path + ".damaged) nor " + bak + " (not valid bencoding: ",
        "; kept as " + bak + ".damaged): every setting starts from its default"},
       {{".damaged", "garbage"}, {".bak.damaged", "d4:from"}}},
      {"corrupt file, missing backup, an earlier copy kept",
       "li1ee",
       nullptr,
       "old copy",
       "-",
       1,
       {"[error] Can't read " + path + " (not a dictionary; kept as " + path + ".damaged.2) nor " +
        bak + " (missing)"},
       {{".damaged", "old copy"}, {".damaged.2", "li1ee"}}},
      {"corrupt file, good backup",
       "garbage",
       good_bak.c_str(),
       nullptr,
       "bak",
       1,
       {"[warning] Can't read " + path + " (not valid bencoding: ",
        "; kept as " + path + ".damaged); loaded " + bak + " instead"},
       {{".damaged", "garbage"}}},
  };
  std::vector<std::unique_ptr<save_settings>> stores;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes every file an earlier case may have left or renamed aside.
    for (const char* suffix : {"", ".bak", ".damaged", ".damaged.2", ".bak.damaged"})
      fs::remove(path + suffix);
    if (c.main) write_bytes(path, c.main);
    if (c.backup) write_bytes(bak, c.backup);
    if (c.earlier_copy) write_bytes(path + ".damaged", c.earlier_copy);
    error_sink->clear();
    stores.push_back(make_store(*ses));
    auto& store = *stores.back();
    store.set_error_logger(error_logger);
    store.set_str("save_path", "preset");
    lt::error_code ec;
    store.load(ec);
    // load reports an error exactly when neither file could be used, which these cases mark with
    // want_from "-".
    EXPECT_EQ(bool(ec), std::string(c.want_from) == "-");
    EXPECT_EQ(store.get_str("from", "-"), c.want_from);
    EXPECT_EQ(store.get_str("save_path", "-"), "preset");
    const auto lines = error_sink->lines();
    ASSERT_EQ(lines.size(), c.want_lines);
    for (const auto& text : c.want_in_log) EXPECT_TRUE(error_sink->contains(text)) << text;
    for (const auto& [suffix, bytes] : c.want_kept) EXPECT_EQ(read_bytes(path + suffix), bytes);
    // Nothing unreadable is left where the next save would replace it.
    if (c.main) {
      EXPECT_FALSE(fs::exists(path));
    }
  }
  destroy_together(stores);
}

// Only top-level integers and texts are copied. The nested dictionary and the list are skipped,
// and "inner" is not lifted to the top level. Keys the file lacks keep their values, and the text
// "n" survives next to the loaded integer "n" because the two are separate slots.
TEST_F(save_settings_test, load_takes_top_level_integers_and_texts_only) {
  lt::entry file(lt::entry::dictionary_t);
  file["save_path"] = "saved";
  file["n"] = lt::entry::integer_type(5);
  file["nested"]["inner"] = "x";
  file["items"] = lt::entry::list_type{lt::entry("a")};
  write_bytes(path, bencoded(file));

  std::vector<std::unique_ptr<save_settings>> stores;
  stores.push_back(make_store(*ses));
  auto& store = *stores.back();
  store.set_str("save_path", "default");
  store.set_str("keep", "me");
  store.set_str("n", "text beside the integer");
  lt::error_code ec;
  store.load(ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(store.get_str("save_path", "-"), "saved");
  EXPECT_EQ(store.get_str("keep", "-"), "me");
  EXPECT_EQ(store.get_int("n", 0), 5);
  EXPECT_EQ(store.get_str("n", "-"), "text beside the integer");
  EXPECT_EQ(store.get_str("nested", "-"), "-");
  EXPECT_EQ(store.get_int("nested", -1), -1);
  EXPECT_EQ(store.get_str("items", "-"), "-");
  EXPECT_EQ(store.get_str("inner", "-"), "-");
  // Loading cancels a pending save; the job runs from now on.
  EXPECT_FALSE(store.job().pending());
  EXPECT_GE(log->count("Pending save canceled"), 1);
  destroy_together(stores);
}

TEST_F(save_settings_test, engine_state_round_trips_and_unknown_engine_settings_are_skipped) {
  {
    lt::settings_pack pack;
    pack.set_int(lt::settings_pack::active_downloads, 7);
    pack.set_str(lt::settings_pack::peer_fingerprint, "-XX0000-");
    ses->apply_settings(pack);
    auto store = make_store(*ses);
    lt::error_code ec;
    store->save(ec);
    ASSERT_FALSE(ec);
  }
  // The other session starts with user agent "pelmo-other", so finding "pelmo-test" afterwards
  // shows the saved value replaced it.
  auto other_session = make_session("pelmo-other");
  std::vector<std::unique_ptr<save_settings>> stores;
  stores.push_back(make_store(*other_session));
  lt::error_code ec;
  stores.back()->load(ec);
  EXPECT_FALSE(ec);
  const lt::settings_pack applied = other_session->get_settings();
  EXPECT_EQ(applied.get_int(lt::settings_pack::active_downloads), 7);
  // The program sets its own fingerprint on every start; a file never replaces it.
  // A user agent set by the user is kept.
  EXPECT_NE(applied.get_str(lt::settings_pack::peer_fingerprint), "-XX0000-");
  EXPECT_EQ(applied.get_str(lt::settings_pack::user_agent), "pelmo-test");

  // A file from an older engine: names it no longer has, or of the wrong type.
  lt::entry file(lt::entry::dictionary_t);
  file["settings"]["no_such_setting"] = "x";
  file["settings"]["active_downloads"] = "seven";
  file["settings"]["active_seeds"] = lt::entry::integer_type(9);
  file["dht"]["max_peers"] = "many";
  file["n"] = lt::entry::integer_type(1);
  write_bytes(path, bencoded(file));
  auto third_session = make_session();
  stores.push_back(make_store(*third_session));
  stores.back()->load(ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(stores.back()->get_int("n", 0), 1);
  const lt::settings_pack third = third_session->get_settings();
  EXPECT_EQ(third.get_int(lt::settings_pack::active_seeds), 9);
  // The rejected active_downloads leaves the fresh session at the engine's default, not at 7 from
  // the earlier file.
  EXPECT_EQ(third.get_int(lt::settings_pack::active_downloads),
            lt::default_settings().get_int(lt::settings_pack::active_downloads));
  // What the file set, and only that, is known to the owner.
  EXPECT_TRUE(stores.back()->loaded_engine_setting(lt::settings_pack::active_seeds));
  EXPECT_FALSE(stores.back()->loaded_engine_setting(lt::settings_pack::active_downloads));
  EXPECT_FALSE(stores.back()->loaded_engine_setting(lt::settings_pack::listen_interfaces));
  // The next save writes what the engine has; the unknown names are gone. The
  // settings the host starts with its own values are written even at the
  // engine's defaults.
  lt::settings_pack upnp_on;
  // make_session turned UPnP off, so finding 1 in the file shows a save writes the engine's
  // current values, not those loaded.
  upnp_on.set_bool(lt::settings_pack::enable_upnp, true);
  third_session->apply_settings(upnp_on);
  stores.back()->save(ec);
  ASSERT_FALSE(ec);
  const std::string bytes = read_bytes(path);
  lt::error_code dec;
  const lt::bdecode_node root = lt::bdecode(bytes, dec);
  ASSERT_TRUE(root.dict_find_dict("settings"));
  EXPECT_FALSE(root.dict_find_dict("settings").dict_find("no_such_setting"));
  EXPECT_EQ(root.dict_find_dict("settings").dict_find_int_value("active_seeds", 0), 9);
  EXPECT_EQ(root.dict_find_dict("settings").dict_find_int_value("enable_upnp", 0), 1);
  auto fourth_session = make_session();
  stores.push_back(make_store(*fourth_session));
  stores.back()->load(ec);
  // After reloading that file, every setting in always_saved_engine_settings counts as loaded,
  // even one the engine held at its default.
  for (const int name : always_saved_engine_settings) {
    SCOPED_TRACE(lt::name_for_setting(name));
    EXPECT_TRUE(stores.back()->loaded_engine_setting(name));
  }
  destroy_together(stores);
}

// Each bad value is left at the engine's default while the valid values next to it apply,
// including -1 for active_downloads and 2 for seed_choking_algorithm. A valid value such as
// upload_rate_limit produces no log line.
TEST_F(save_settings_test, engine_values_the_engine_cannot_take_are_skipped_and_logged) {
  using sp = lt::settings_pack;
  // A hand-edited or old file: every kind of bad value next to good ones.
  lt::entry file(lt::entry::dictionary_t);
  file["settings"]["proxy_type"] = lt::entry::integer_type(-1);
  file["settings"]["choking_algorithm"] = lt::entry::integer_type(1);
  file["settings"]["out_enc_policy"] = lt::entry::integer_type(3);
  file["settings"]["active_limit"] = lt::entry::integer_type(-7);
  file["settings"]["aio_threads"] = lt::entry::integer_type(100000);
  file["settings"]["tick_interval"] = lt::entry::integer_type(0);
  // The trailing 0xff byte makes this text invalid UTF-8.
  file["settings"]["proxy_hostname"] = std::string("bad\xff");
  file["settings"]["upload_rate_limit"] = lt::entry::integer_type(51200);
  file["settings"]["active_downloads"] = lt::entry::integer_type(-1);
  file["settings"]["seed_choking_algorithm"] = lt::entry::integer_type(2);
  file["n"] = lt::entry::integer_type(1);
  write_bytes(path, bencoded(file));

  auto store = make_store(*ses);
  lt::error_code ec;
  store->load(ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(store->get_int("n", 0), 1);
  const sp applied = ses->get_settings();
  const sp defaults = lt::default_settings();
  for (int index : {sp::proxy_type, sp::choking_algorithm, sp::out_enc_policy, sp::active_limit,
                    sp::aio_threads, sp::tick_interval})
    EXPECT_EQ(applied.get_int(index), defaults.get_int(index)) << lt::name_for_setting(index);
  EXPECT_EQ(applied.get_str(sp::proxy_hostname), defaults.get_str(sp::proxy_hostname));
  EXPECT_EQ(applied.get_int(sp::upload_rate_limit), 51200);
  EXPECT_EQ(applied.get_int(sp::active_downloads), -1);
  EXPECT_EQ(applied.get_int(sp::seed_choking_algorithm), 2);

  const std::string prefix = "settings.dat: ignored invalid value of engine setting ";
  EXPECT_EQ(log->count(prefix + "proxy_type (-1)"), 1);
  EXPECT_EQ(log->count(prefix + "choking_algorithm (1)"), 1);
  EXPECT_EQ(log->count(prefix + "aio_threads (100000)"), 1);
  EXPECT_EQ(log->count(prefix + "proxy_hostname"), 1);
  EXPECT_EQ(log->count(prefix + "upload_rate_limit (51200)"), 0);
  std::vector<std::unique_ptr<save_settings>> stores;
  // Moved into a vector so destroy_together stops the worker that loading started.
  stores.push_back(std::move(store));
  destroy_together(stores);
}

// change sets "n" at that time. Otherwise the step runs one pass and then checks whether the file
// exists.
struct timing_step {
  std::int64_t at;  // seconds after t0
  bool change;      // else one pass of the job
  bool written;     // after a pass: the file exists
};

// The first change at 0 sets the deadline to 6. Passes at 1 and 5 write nothing, and the pass at 6
// writes. Later changes do not move the deadline. A clock set back before the first change, to
// -10, writes on that pass. With no change, no pass ever writes.
TEST_F(save_settings_test, deferred_save_happens_six_whole_seconds_after_the_first_change) {
  const std::pair<const char*, std::vector<timing_step>> cases[] = {
      {"single change", {{0, true, false}, {1, false, false}, {5, false, false}, {6, false, true}}},
      {"later changes do not move it",
       {{0, true, false}, {1, true, false}, {3, true, false}, {5, false, false}, {6, false, true}}},
      {"clock went back", {{0, true, false}, {-10, false, true}}},
      {"nothing changed", {{6, false, false}, {100, false, false}}},
  };
  for (const auto& [name, steps] : cases) {
    SCOPED_TRACE(name);
    fs::remove(path);
    auto store = make_store(*ses);
    for (const auto& step : steps) {
      // The clock is set before the change, so the change is stamped with this step's time.
      clock.set(t0 + step.at);
      if (step.change) {
        store->set_int("n", step.at);
      } else {
        run_check(*store);
        EXPECT_EQ(fs::exists(path), step.written) << "at " << step.at;
      }
    }
  }
}

// 50 integers and 50 texts make 100 changes: the first logs "Save requested" and the other 99 log
// "Save already requested". Passes at 0 to 20 then give exactly one write, holding the last
// values.
TEST_F(save_settings_test, burst_of_changes_gives_one_deferred_write) {
  auto store = make_store(*ses);
  for (int i = 0; i < 50; ++i) {
    store->set_int(("int." + std::to_string(i)).c_str(), i);
    store->set_str(("str." + std::to_string(i)).c_str(), std::to_string(i));
  }
  for (std::int64_t at = 0; at <= 20; ++at) {
    clock.set(t0 + at);
    run_check(*store);
  }
  EXPECT_EQ(log->count("Save requested"), 1);
  EXPECT_EQ(log->count("Save already requested"), 99);
  EXPECT_EQ(log->count("Fulfilling pending save"), 1);
  EXPECT_EQ(log->count("Pending save fulfilled"), 1);
  EXPECT_FALSE(store->job().pending());
  lt::error_code dec;
  const std::string bytes = read_bytes(path);
  const lt::bdecode_node root = lt::bdecode(bytes, dec);
  EXPECT_EQ(root.dict_find_int_value("int.49", -1), 49);
  EXPECT_EQ(root.dict_find_string_value("str.0"), "0");
}

// After the failure at 6 the job stays pending, and the pass at 7 writes without waiting another
// six seconds from the failure.
TEST_F(save_settings_test, failed_deferred_save_is_retried_on_the_next_pass) {
  auto store = make_store(*ses);
  fs::create_directories(fs::path(tmp) / "blocker");
  store->set_int("n", 1);
  clock.set(t0 + 6);
  run_check(*store);
  EXPECT_EQ(log->count("Pending save failed"), 1);
  EXPECT_TRUE(store->job().pending());
  fs::remove_all(tmp);
  clock.set(t0 + 7);
  run_check(*store);
  EXPECT_EQ(log->count("Pending save fulfilled"), 1);
  EXPECT_FALSE(store->job().pending());
  EXPECT_TRUE(fs::exists(path));
}

// After load the store's own worker runs the passes; no test code calls run_check. Setting the
// clock to 6 lets the worker write, and the test waits up to 10 s for the line.
TEST_F(save_settings_test, loaded_store_saves_on_its_own_worker) {
  std::vector<std::unique_ptr<save_settings>> stores;
  stores.push_back(make_store(*ses));
  auto& store = *stores.back();
  lt::error_code ec;
  store.load(ec);  // no file yet
  store.set_str("save_path", "/data");
  clock.set(t0 + 6);
  EXPECT_TRUE(log->wait_for("Pending save fulfilled", 10s));
  lt::error_code dec;
  const std::string bytes = read_bytes(path);
  EXPECT_EQ(lt::bdecode(bytes, dec).dict_find_string_value("save_path"), "/data");
  destroy_together(stores);
}

// Without load there is no worker, so the change stays pending past its deadline, and destroying
// the store does not write it.
TEST_F(save_settings_test, unloaded_store_never_saves_on_its_own_nor_when_destroyed) {
  {
    auto store = make_store(*ses);
    store->set_int("n", 1);
    clock.set(t0 + 60);
    EXPECT_TRUE(store->job().pending());
  }
  EXPECT_FALSE(fs::exists(path));
}

// The reader runs on another thread and must finish within 5 s, which it can only do while the
// mutex is free. The set_str inside the integer callback fires the text callback before set_int
// returns, which gives the order n=42, echo='n', language='de'.
TEST_F(save_settings_test, change_callbacks_run_after_the_mutex_is_released) {
  auto store = make_store(*ses);
  std::vector<std::string> calls;
  // Another thread can read the store while the callback runs: the mutex is free.
  auto reader_gets_through = [&store] {
    auto reader = std::async(std::launch::async, [&store] { return store->get_int("n", 0); });
    return reader.wait_for(5s) == std::future_status::ready;
  };
  store->on_int_changed = [&](const std::string& key, std::int64_t value) {
    calls.push_back(key + "=" + std::to_string(value));
    EXPECT_TRUE(reader_gets_through());
    // Callbacks may write into the store again.
    store->set_str("echo", key);
  };
  store->on_str_changed = [&](const std::string& key, const std::string& value) {
    calls.push_back(key + "='" + value + "'");
    EXPECT_TRUE(reader_gets_through());
  };
  store->set_int("n", 42);
  store->set_str("language", "de");
  const std::vector<std::string> want = {"n=42", "echo='n'", "language='de'"};
  EXPECT_EQ(calls, want);
  EXPECT_EQ(store->get_str("echo", "-"), "n");
}

// The hook fires on "Fulfilling pending save". The handler posted to the session's context waits
// for it and then reads the store, so the read happens while the save is in progress.
TEST_F(save_settings_test, deferred_save_does_not_hold_mutex_while_engine_answers) {
  // The engine's network thread reads a setting at the moment the job saves. The
  // save waits for that thread; had the job kept the mutex, neither could go on.
  auto store = make_store(*ses);
  store->set_int("n", 1);
  clock.set(t0 + 6);
  std::promise<void> saving;
  auto saving_started = saving.get_future();
  log->set_hook([&saving](const std::string& line) {
    if (line == "Fulfilling pending save") saving.set_value();
  });
  std::promise<std::int64_t> network_read;
  boost::asio::post(ses->get_context(), [&] {
    // The wait is bounded, so the engine's thread is not held forever if the line never comes.
    saving_started.wait_for(10s);
    network_read.set_value(store->get_int("n", 0));
  });
  auto pass = std::async(std::launch::async, [&] { run_check(*store); });
  // abort rather than fail: the destructor of a future from std::async waits for its task, so a
  // deadlocked pass would hang the test run.
  if (pass.wait_for(20s) != std::future_status::ready) {
    std::fprintf(stderr, "settings save and the engine's network thread are deadlocked\n");
    std::abort();
  }
  pass.get();
  EXPECT_EQ(network_read.get_future().get(), 1);
  EXPECT_EQ(log->count("Pending save fulfilled"), 1);
  EXPECT_TRUE(fs::exists(path));
  // The hook refers to the local promise. It is cleared because the logger is a fixture member
  // that outlives this test body, and later lines would otherwise reach a destroyed promise.
  log->set_hook(nullptr);
}

}  // namespace

}  // namespace pelmo::storage
