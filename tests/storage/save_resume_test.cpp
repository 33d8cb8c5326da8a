#include "storage/save_resume.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/io_context.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_status.hpp>
#include <libtorrent/write_resume_data.hpp>

#include "engine/alert_dispatcher.hpp"
#include "engine/alert_numbers.hpp"
#include "engine/forwarding_disk_io.hpp"
#include "engine/kept_sources.hpp"
#include "engine/plain_file_disk_io.hpp"
#include "engine/torrent_id.hpp"
#include "storage/torrent_tags.hpp"
#include "tests/support/loopback_swarm.hpp"
#include "tests/support/small_volume.hpp"
#include "tests/support/test_log_sink.hpp"

namespace pelmo::storage {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using load_state = save_resume::load_state;

constexpr std::int64_t mib = 1024 * 1024;

// One row of TORRENTS as it lies in the file.
struct db_row {
  std::string info_hash;
  int resume_type = SQLITE_NULL;
  std::vector<char> resume;
  int save_path_type = SQLITE_NULL;
  std::string save_path;
};

std::vector<db_row> read_rows(const std::string& db_path) {
  std::vector<db_row> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT INFOHASH,RESUME,SAVE_PATH FROM TORRENTS;", -1, &stmt,
                         nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      db_row row;
      const auto* ih = sqlite3_column_text(stmt, 0);
      row.info_hash = ih ? reinterpret_cast<const char*>(ih) : "";
      row.resume_type = sqlite3_column_type(stmt, 1);
      const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt, 1));
      row.resume.assign(bytes, bytes + sqlite3_column_bytes(stmt, 1));
      row.save_path_type = sqlite3_column_type(stmt, 2);
      const auto* sp = sqlite3_column_text(stmt, 2);
      row.save_path = sp ? reinterpret_cast<const char*>(sp) : "";
      rows.push_back(std::move(row));
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

// The database's journal mode as SQLite names it.
std::string journal_mode(const std::string& db_path) {
  sqlite3* db = nullptr;
  std::string mode;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA journal_mode;", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      mode = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return mode;
}

bool find_row(const std::string& db_path, const std::string& hex, db_row& out) {
  for (db_row& row : read_rows(db_path)) {
    if (row.info_hash == hex) {
      out = std::move(row);
      return true;
    }
  }
  return false;
}

// A blob row whose resume data says every piece is there.
bool row_is_complete(const std::string& db_path, const loopback::test_torrent& t) {
  db_row row;
  if (!find_row(db_path, pelmo::engine::info_hash_hex(t.id), row) || row.resume_type != SQLITE_BLOB)
    return false;
  lt::error_code ec;
  lt::add_torrent_params p = lt::read_resume_data(row.resume, ec);
  return !ec && p.have_pieces.size() == t.info->num_pieces() && p.have_pieces.all_set();
}

// The bytes of the row of `id`, empty when there is none.
std::vector<char> stored_row(const std::string& db_path, const lt::sha1_hash& id) {
  db_row row;
  if (!find_row(db_path, pelmo::engine::info_hash_hex(id), row)) return {};
  return row.resume;
}

lt::add_torrent_params stored_params(const std::string& db_path, const lt::sha1_hash& id) {
  db_row row;
  lt::error_code ec;
  if (!find_row(db_path, pelmo::engine::info_hash_hex(id), row) || row.resume_type != SQLITE_BLOB)
    return {};
  return lt::read_resume_data(row.resume, ec);
}

// The integer or text of `column` in the row of `hex`; empty without a row (or NULL).
std::string column_of(const std::string& db_path, const std::string& hex,
                      const std::string& column) {
  std::string value;
  sqlite3* db = nullptr;
  sqlite3_stmt* st = nullptr;
  const std::string sql = "SELECT " + column + " FROM TORRENTS WHERE INFOHASH = ?1;";
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(st, 1, hex.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0) != nullptr)
      value = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return value;
}

void exec_sql(const std::string& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
      << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

void insert_blob_row(const std::string& db_path, const std::string& hex,
                     const std::vector<char>& blob) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO TORRENTS(INFOHASH,RESUME) VALUES(?,?);", -1, &stmt,
                               nullptr),
            SQLITE_OK);
  sqlite3_bind_text(stmt, 1, hex.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_blob(stmt, 2, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

int count_lines(test_log_sink& sink, const std::string& text) {
  auto lines = sink.lines();
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(text) != std::string::npos;
  }));
}

// The database at `from` as a crash now would leave it, at `to`: its file and its
// log, while the store that writes them is still open.
void copy_store(const std::string& from, const std::string& to) {
  fs::copy_file(from, to);
  if (fs::exists(from + "-wal")) fs::copy_file(from + "-wal", to + "-wal");
}

// The engine's moves, whose completions wait while the test holds them: the files
// are moved, but the engine hears of it only once they are released.
struct move_hold {
  std::mutex mutex;
  bool holding = true;
  lt::io_context* ios = nullptr;
  std::vector<std::function<void()>> waiting;
  // Runs the waiting completions on the network thread and stops holding.
  void release() {
    std::lock_guard<std::mutex> l(mutex);
    holding = false;
    for (auto& completion : waiting) lt::post(*ios, std::move(completion));
    waiting.clear();
  }
};

class held_moves_disk_io final : public pelmo::engine::forwarding_disk_io {
 public:
  held_moves_disk_io(std::unique_ptr<lt::disk_interface> inner, std::shared_ptr<move_hold> hold)
      : forwarding_disk_io(std::move(inner)), m_hold(std::move(hold)) {}
  void async_move_storage(
      lt::storage_index_t s, std::string p, lt::move_flags_t flags,
      std::function<void(lt::status_t, const std::string&, const lt::storage_error&)> handler)
      override {
    m_inner->async_move_storage(
        s, std::move(p), flags,
        [hold = m_hold, h = std::move(handler)](lt::status_t st, const std::string& path,
                                                const lt::storage_error& e) {
          std::lock_guard<std::mutex> l(hold->mutex);
          if (!hold->holding) return h(st, path, e);
          hold->waiting.push_back([h, st, path, e] { h(st, path, e); });
        });
  }

 private:
  std::shared_ptr<move_hold> m_hold;
};

lt::disk_io_constructor_type held_moves(std::shared_ptr<move_hold> hold) {
  return [hold](lt::io_context& ios, const lt::settings_interface& settings,
                lt::counters& counters) -> std::unique_ptr<lt::disk_interface> {
    hold->ios = &ios;
    return std::make_unique<held_moves_disk_io>(
        lt::default_disk_io_constructor(ios, settings, counters), hold);
  };
}

lt::add_torrent_params load_template(const fs::path& save_path) {
  lt::add_torrent_params p;
  p.save_path = save_path.string();
  return p;
}

// A session with its dispatcher and a resume store on `db_path`.
struct store_node {
  std::unique_ptr<lt::session> ses;
  std::unique_ptr<pelmo::engine::alert_dispatcher> dispatcher;
  std::unique_ptr<save_resume> store;
  std::map<int, int> delivered;               // alert type -> count, of what pump() handed on
  std::map<lt::sha1_hash, torrent_tag> tags;  // the tag each torrent was added with

  // `disk`, when given, is the engine's disk I/O.
  store_node(const std::string& db_path, std::shared_ptr<spdlog::logger> logger,
             pelmo::session::steady_clock_fn clock = {}, lt::disk_io_constructor_type disk = {}) {
    if (disk) {
      lt::session_params params(loopback::test_settings());
      params.disk_io_constructor = std::move(disk);
      ses = std::make_unique<lt::session>(std::move(params));
    } else {
      ses = loopback::make_session();
    }
    dispatcher = std::make_unique<pelmo::engine::alert_dispatcher>(*ses);
    store = std::make_unique<save_resume>(*ses, std::move(logger), db_path, *dispatcher,
                                          std::move(clock));
  }
  ~store_node() {
    store.reset();
    dispatcher.reset();
    ses.reset();
  }
  loopback::pumped_session pump() {
    return {ses.get(), [this](const std::vector<lt::alert*>& alerts) {
              for (const lt::alert* a : alerts) {
                ++delivered[a->type()];
                if (const auto* added = lt::alert_cast<lt::add_torrent_alert>(a))
                  if (!added->error)
                    tags[pelmo::engine::torrent_id(added->handle)] = tag_of(added->params.userdata);
              }
              dispatcher->deliver(alerts);
            }};
  }
  lt::torrent_status status_of(const loopback::test_torrent& t) {
    lt::torrent_handle h = ses->find_torrent(t.id);
    return h.is_valid() ? h.status() : lt::torrent_status();
  }
  std::pair<load_state, std::int32_t> load_status() {
    load_state state = load_state::not_loaded;
    std::int32_t count = -1;
    store->load_status(state, count);
    return {state, count};
  }
};

class SaveResume : public ::testing::Test {
 protected:
  void SetUp() override {
    sink = std::make_shared<test_log_sink>();
    logger = std::make_shared<spdlog::logger>("save-resume", sink);
    logger->set_level(spdlog::level::trace);
    db = dir.file("resume.dat");
  }

  // A random file of `size` bytes under dir/`folder` and its torrent.
  loopback::test_torrent content(const std::string& folder, const std::string& name,
                                 std::int64_t size) {
    loopback::write_random_file(dir.path() / folder / name, size);
    return loopback::make_torrent(dir.path() / folder / name, dir.path() / (name + ".torrent"));
  }

  // Adds `t` from its complete files in dir/`folder` and waits until it seeds and
  // every resume request is answered.
  void seed_locally(store_node& node, const loopback::test_torrent& t, const std::string& folder,
                    lt::client_data_t tag = {}) {
    lt::add_torrent_params p = loopback::add_params(t, dir.path() / folder);
    p.userdata = tag;
    node.ses->async_add_torrent(std::move(p));
    ASSERT_TRUE(loopback::wait_until({node.pump()}, 20s, [&] {
      return node.status_of(t).is_seeding && node.store->outstanding() == 0;
    }));
  }

  loopback::temp_folder dir;
  std::shared_ptr<test_log_sink> sink;
  std::shared_ptr<spdlog::logger> logger;
  std::string db;
};

TEST_F(SaveResume, DownloadedTorrentIsStoredAndRestoredFinishedAfterRestart) {
  auto t = content("seed", "data.bin", 4 * mib);
  auto seeder = loopback::make_session();
  seeder->async_add_torrent(loopback::add_params(t, dir.path() / "seed"));
  ASSERT_TRUE(loopback::wait_until(*seeder, 20s, [&] {
    auto h = seeder->find_torrent(t.id);
    return h.is_valid() && h.status().is_seeding;
  }));

  {
    store_node node(db, logger);
    node.store->load_all(load_template(dir.path() / "ignored"));
    EXPECT_EQ(node.load_status(), std::make_pair(load_state::loaded, std::int32_t{0}));

    node.ses->async_add_torrent(loopback::add_params(t, dir.path() / "dl"));
    bool connected = false;
    ASSERT_TRUE(loopback::wait_until({{seeder.get(), {}}, node.pump()}, 30s, [&] {
      lt::torrent_handle h = node.ses->find_torrent(t.id);
      if (!h.is_valid()) return false;
      if (!connected) {
        loopback::connect(h, *seeder);
        connected = true;
      }
      return h.status().is_finished && node.store->outstanding() == 0 && row_is_complete(db, t);
    }));

    db_row row;
    ASSERT_TRUE(find_row(db, pelmo::engine::info_hash_hex(t.id), row));
    EXPECT_EQ(row.info_hash.size(), 40u);
    EXPECT_EQ(row.save_path_type, SQLITE_NULL);
    lt::error_code ec;
    lt::add_torrent_params stored = lt::read_resume_data(row.resume, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(stored.info_hashes.v1, t.id);
    EXPECT_EQ(stored.save_path, (dir.path() / "dl").string());
    ASSERT_TRUE(stored.ti);
    EXPECT_TRUE(sink->contains("saving " + pelmo::engine::info_hash_hex(t.id)));
    EXPECT_TRUE(sink->contains("added torrent: data.bin"));

    // A last save at shutdown of what changed since the last one; each request is
    // answered.
    node.store->flush();
    ASSERT_TRUE(
        loopback::wait_until({node.pump()}, 10s, [&] { return node.store->outstanding() == 0; }));
  }
  EXPECT_EQ(fs::file_size(dir.path() / "dl" / "data.bin"), static_cast<std::uintmax_t>(4 * mib));
  sink->clear();

  // Restart on the same database, with the seeder still reachable.
  store_node node(db, logger);
  node.store->load_all(load_template(dir.path() / "ignored"));
  EXPECT_EQ(node.load_status(), std::make_pair(load_state::loading, std::int32_t{1}));
  ASSERT_TRUE(loopback::wait_until({{seeder.get(), {}}, node.pump()}, 20s, [&] {
    return node.load_status().first == load_state::loaded && node.status_of(t).is_seeding;
  }));
  EXPECT_EQ(node.load_status(), std::make_pair(load_state::loaded, std::int32_t{0}));
  EXPECT_EQ(count_lines(*sink, "torrents loaded"), 1);
  lt::torrent_status st = node.status_of(t);
  EXPECT_TRUE(st.is_finished);
  EXPECT_EQ(st.total_payload_download, 0);
  EXPECT_EQ(st.save_path, (dir.path() / "dl").string());
}

enum class damage { truncate, empty, remove };

const char* name_of(damage d) {
  return d == damage::truncate ? "Truncated" : d == damage::empty ? "Emptied" : "Deleted";
}

void PrintTo(damage d, std::ostream* os) { *os << name_of(d); }

class SaveResumeMissingFiles : public SaveResume, public ::testing::WithParamInterface<damage> {};

TEST_P(SaveResumeMissingFiles, FinishedTorrentWithDamagedFilesStopsInsteadOfDownloading) {
  auto t = content("dl", "data.bin", 4 * mib);
  fs::create_directories(dir.path() / "seed");
  fs::copy_file(dir.path() / "dl" / "data.bin", dir.path() / "seed" / "data.bin");
  auto seeder = loopback::make_session();
  seeder->async_add_torrent(loopback::add_params(t, dir.path() / "seed"));

  {
    store_node node(db, logger);
    node.store->load_all(load_template(dir.path() / "ignored"));
    seed_locally(node, t, "dl");
    node.store->flush();
    ASSERT_TRUE(
        loopback::wait_until({node.pump()}, 10s, [&] { return node.store->outstanding() == 0; }));
  }
  ASSERT_TRUE(row_is_complete(db, t));

  const fs::path file = dir.path() / "dl" / "data.bin";
  if (GetParam() == damage::remove) {
    fs::remove(file);
  } else {
    fs::resize_file(file, GetParam() == damage::truncate ? 1 * mib : 0);
  }
  ASSERT_TRUE(loopback::wait_until(*seeder, 20s, [&] {
    auto h = seeder->find_torrent(t.id);
    return h.is_valid() && h.status().is_seeding;
  }));

  store_node node(db, logger);
  node.store->load_all(load_template(dir.path() / "ignored"));
  const auto stopped = [&] {
    lt::torrent_status st = node.status_of(t);
    return st.handle.is_valid() && (st.flags & lt::torrent_flags::paused) &&
           !(st.flags & lt::torrent_flags::auto_managed);
  };
  ASSERT_TRUE(loopback::wait_until({{seeder.get(), {}}, node.pump()}, 20s, stopped));
  EXPECT_TRUE(sink->wait_for("stopped data.bin: mismatching file size", 5s));

  // Offer the complete copy from both sides: the stopped torrent must not take it.
  lt::torrent_handle h = node.ses->find_torrent(t.id);
  loopback::connect(h, *seeder);
  loopback::connect(seeder->find_torrent(t.id), *node.ses);
  EXPECT_FALSE(loopback::wait_until({{seeder.get(), {}}, node.pump()}, 2s, [&] {
    lt::torrent_status st = node.status_of(t);
    return st.total_payload_download > 0 || st.is_finished || !stopped();
  }));

  lt::torrent_status st = node.status_of(t);
  EXPECT_TRUE(st.flags & lt::torrent_flags::paused);
  EXPECT_FALSE(st.flags & lt::torrent_flags::auto_managed);
  EXPECT_EQ(st.total_payload_download, 0);
  EXPECT_FALSE(st.is_finished);
  if (GetParam() == damage::truncate) {
    EXPECT_EQ(fs::file_size(file), static_cast<std::uintmax_t>(1 * mib));
  } else {
    EXPECT_TRUE(!fs::exists(file) || fs::file_size(file) == 0);
  }
  db_row row;
  EXPECT_TRUE(find_row(db, pelmo::engine::info_hash_hex(t.id), row));
  EXPECT_EQ(node.store->missing_files_error(t.id), lt::errors::mismatching_file_size);

  // Starting it again is the user's choice, ends the error and fetches what is
  // missing.
  h.resume();
  EXPECT_TRUE(loopback::wait_until({{seeder.get(), {}}, node.pump()}, 10s,
                                   [&] { return !node.store->missing_files_error(t.id); }));
  loopback::connect(h, *seeder);
  EXPECT_TRUE(loopback::wait_until({{seeder.get(), {}}, node.pump()}, 30s,
                                   [&] { return node.status_of(t).is_seeding; }));
  EXPECT_FALSE(node.status_of(t).errc) << node.status_of(t).errc.message();
}

INSTANTIATE_TEST_SUITE_P(Damage, SaveResumeMissingFiles,
                         ::testing::Values(damage::truncate, damage::empty, damage::remove),
                         [](const ::testing::TestParamInfo<damage>& info) {
                           return name_of(info.param);
                         });

TEST(MissingFilesAborter, RecognisesTheResumeCheckFailuresOfMissingFiles) {
  const lt::error_code size_mismatch = lt::errors::mismatching_file_size;
  const lt::error_code not_found(ENOENT, lt::generic_category());
  struct {
    lt::error_code ec;
    lt::operation_t op;
    bool expected;
  } cases[] = {
      {size_mismatch, lt::operation_t::file_stat, true},     // file deleted
      {size_mismatch, lt::operation_t::check_resume, true},  // file truncated
      {size_mismatch, lt::operation_t::file_read, false},
      {not_found, lt::operation_t::file_stat, false},
      {lt::errors::mismatching_number_of_files, lt::operation_t::check_resume, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(missing_files_aborter::is_missing_files(c.ec, c.op), c.expected)
        << c.ec.message() << " / " << lt::operation_name(c.op);
  }
}

TEST_F(SaveResume, LoadAllAddsBlobRowsAndTextRowsAndSkipsTheRest) {
  auto a = content("a", "alpha.bin", 64 * 1024);
  { store_node creator(db, logger); }  // creates the table

  lt::add_torrent_params resume = loopback::add_params(a, dir.path() / "a");
  insert_blob_row(db, pelmo::engine::info_hash_hex(a.id), lt::write_resume_data_buf(resume));
  const std::string text_hex = std::string(39, 'b') + "c";
  const std::string text_save_path = (dir.path() / "b").string();
  exec_sql(db, "INSERT INTO TORRENTS(INFOHASH,RESUME,SAVE_PATH) VALUES('" + text_hex +
                   "','pending name','" + text_save_path + "');");
  // Rows that are not torrents.
  exec_sql(db, "INSERT INTO TORRENTS(INFOHASH,RESUME,SAVE_PATH) VALUES('" + std::string(40, 'd') +
                   "', x'', NULL);");
  exec_sql(db, "INSERT INTO TORRENTS(INFOHASH,RESUME,SAVE_PATH) VALUES('" + std::string(39, 'e') +
                   "','short',NULL);");
  exec_sql(db, "INSERT INTO TORRENTS(INFOHASH,RESUME,SAVE_PATH) VALUES('" + std::string(40, 'z') +
                   "','not hex',NULL);");
  exec_sql(db, "INSERT INTO TORRENTS(INFOHASH,RESUME,SAVE_PATH) VALUES('" + std::string(40, 'f') +
                   "', 7, NULL);");

  store_node node(db, logger);
  node.store->load_all(load_template(dir.path() / "template"));
  EXPECT_EQ(node.load_status(), std::make_pair(load_state::loading, std::int32_t{2}));
  ASSERT_TRUE(loopback::wait_until({node.pump()}, 20s, [&] {
    return node.load_status().first == load_state::loaded && node.ses->get_torrents().size() == 2 &&
           node.store->outstanding() == 0;
  }));
  EXPECT_EQ(node.load_status(), std::make_pair(load_state::loaded, std::int32_t{0}));
  EXPECT_EQ(count_lines(*sink, "torrents loaded"), 1);

  lt::sha1_hash text_id;
  ASSERT_TRUE(pelmo::engine::parse_info_hash_hex(text_hex, text_id));
  lt::torrent_status text_status = node.ses->find_torrent(text_id).status(
      lt::torrent_handle::query_name | lt::torrent_handle::query_save_path);
  EXPECT_EQ(text_status.name, "pending name");
  EXPECT_EQ(text_status.save_path, text_save_path);
  EXPECT_FALSE(text_status.has_metadata);
  lt::torrent_status blob_status = node.status_of(a);
  EXPECT_TRUE(blob_status.has_metadata);
  EXPECT_EQ(blob_status.save_path, (dir.path() / "a").string());

  // The stored text row stays as it was, quietly.
  db_row row;
  ASSERT_TRUE(find_row(db, text_hex, row));
  EXPECT_EQ(row.resume_type, SQLITE_TEXT);
  EXPECT_EQ(row.save_path, text_save_path);
  EXPECT_FALSE(sink->contains("failed to step insert statement: "));
  EXPECT_EQ(read_rows(db).size(), 6u);

  // The lookup by info-hash.
  struct {
    std::string hex;
    bool found;
    std::string logged;
  } lookups[] = {
      {pelmo::engine::info_hash_hex(a.id), true, ""},
      {std::string(40, 'd'), false, "empty resume data buffer"},
      {std::string(40, '1'), false, "failed to step select statement: "},
  };
  for (const auto& c : lookups) {
    sink->clear();
    lt::sha1_hash id;
    ASSERT_TRUE(pelmo::engine::parse_info_hash_hex(c.hex, id));
    std::vector<char> buffer;
    std::error_code ec;
    node.store->load_resume(id, buffer, ec);
    if (c.found) {
      ASSERT_TRUE(find_row(db, c.hex, row));
      EXPECT_FALSE(ec);
      EXPECT_EQ(buffer, row.resume);
    } else {
      EXPECT_EQ(ec, std::error_code(ENOENT, std::generic_category())) << c.hex;
      EXPECT_TRUE(buffer.empty());
      EXPECT_TRUE(sink->contains(c.logged)) << c.logged;
    }
  }
}

TEST_F(SaveResume, ManyRowsAreAddedPageByPageAndLoadedAfterTheLast) {
  { store_node creator(db, logger); }  // creates the table
  // Text rows (links still without metadata), four pages of them.
  constexpr int rows = 1000;
  constexpr int page = save_resume::load_page_rows;
  static_assert(rows > 3 * page && rows < 4 * page);
  std::string sql = "BEGIN;";
  for (int i = 0; i < rows; ++i) {
    char hex[48];
    // A leading letter: the column would keep a text that reads as a number as one.
    std::snprintf(hex, sizeof hex, "f%039x", i + 1);
    sql += "INSERT INTO TORRENTS(INFOHASH,RESUME,SAVE_PATH) VALUES('" + std::string(hex) +
           "','row " + std::to_string(i) + "','" + (dir.path() / "rows").string() + "');";
  }
  exec_sql(db, sql + "COMMIT;");

  store_node node(db, logger);
  // The engine is held until the store has asked for alerts a few times: meanwhile
  // it reads no page while more than one page of adds is unanswered.
  std::promise<void> release;
  std::shared_future<void> held = release.get_future().share();
  lt::post(node.ses->get_context(), [held] { held.wait(); });
  bool released = false;
  const auto release_engine = [&] {
    if (!released) release.set_value();
    released = true;
  };
  std::vector<std::int32_t> unanswered;
  node.store->load_all(load_template(dir.path() / "template"), [&] {
    std::vector<lt::alert*> alerts;
    node.ses->pop_alerts(&alerts);
    node.pump().on_alerts(alerts);
    unanswered.push_back(node.load_status().second);
    EXPECT_EQ(node.load_status().first, load_state::loading);
    if (unanswered.size() == 4) release_engine();
  });
  release_engine();
  ASSERT_GE(unanswered.size(), 4u);
  EXPECT_EQ(std::vector<std::int32_t>(unanswered.begin(), unanswered.begin() + 4),
            (std::vector<std::int32_t>{page, 2 * page, 2 * page, 2 * page}));
  EXPECT_LE(*std::max_element(unanswered.begin(), unanswered.end()), 2 * page);
  ASSERT_TRUE(loopback::wait_until({node.pump()}, 20s, [&] {
    return node.load_status().first == load_state::loaded && node.store->outstanding() == 0;
  }));
  EXPECT_EQ(node.ses->get_torrents().size(), static_cast<std::size_t>(rows));
  EXPECT_EQ(count_lines(*sink, "torrents loaded"), 1);
}

// A restart asks the engine for nothing it would refuse as unchanged: not at the
// add, not when the check finds a torrent finished, not when the queue pauses it.
TEST_F(SaveResume, RestartAsksForNoResumeDataOfUnchangedTorrents) {
  constexpr int count = 8;
  std::vector<loopback::test_torrent> torrents;
  {
    store_node node(db, logger);
    node.store->load_all(load_template(dir.path()));
    // All at once: each is stored at the store's next tick.
    for (int i = 0; i < count; ++i) {
      torrents.push_back(content("many", "r" + std::to_string(i) + ".bin", 64 * 1024));
      node.ses->async_add_torrent(loopback::add_params(torrents.back(), dir.path() / "many"));
    }
    ASSERT_TRUE(loopback::wait_until({node.pump()}, 20s, [&] {
      return node.store->outstanding() == 0 &&
             std::all_of(torrents.begin(), torrents.end(),
                         [&](const loopback::test_torrent& t) { return row_is_complete(db, t); });
    }));
  }

  store_node node(db, logger);
  // Two seeds at a time: the queue pauses the rest.
  lt::settings_pack queue;
  queue.set_int(lt::settings_pack::active_seeds, 2);
  node.ses->apply_settings(queue);
  node.store->load_all(load_template(dir.path()));
  const auto seen = [&](int type) { return node.delivered[type]; };
  ASSERT_TRUE(loopback::wait_until({node.pump()}, 20s, [&] {
    return node.load_status().first == load_state::loaded &&
           seen(lt::torrent_checked_alert::alert_type) == count &&
           seen(lt::torrent_finished_alert::alert_type) == count &&
           seen(lt::torrent_paused_alert::alert_type) >= count - 2;
  }));
  // Any request made is answered within these ticks.
  const int stats_before = seen(pelmo::engine::alert_numbers::stats);
  ASSERT_TRUE(loopback::wait_until({node.pump()}, 10s, [&] {
    return seen(pelmo::engine::alert_numbers::stats) >= stats_before + count &&
           node.store->outstanding() == 0;
  }));
  EXPECT_EQ(seen(lt::save_resume_data_failed_alert::alert_type), 0);

  // A torrent stopped by hand is still saved at once.
  lt::torrent_handle h = node.ses->find_torrent(torrents[0].id);
  h.unset_flags(lt::torrent_flags::auto_managed);
  h.pause();
  EXPECT_TRUE(loopback::wait_until({node.pump()}, 10s, [&] {
    return static_cast<bool>(stored_params(db, torrents[0].id).flags & lt::torrent_flags::paused);
  }));
  EXPECT_EQ(seen(lt::save_resume_data_failed_alert::alert_type), 0);
}

TEST_F(SaveResume, EmptyTableIsLoadedAtOnce) {
  store_node node(db, logger);
  node.store->load_all(load_template(dir.path()));
  EXPECT_EQ(node.load_status(), std::make_pair(load_state::loaded, std::int32_t{0}));
  EXPECT_FALSE(sink->contains("torrents loaded"));
}

TEST_F(SaveResume, UnopenableDatabaseIsLoggedAndTorrentsStillRun) {
  const std::string bad = (dir.path() / "missing-folder" / "resume.dat").string();
  auto t = content("a", "alpha.bin", 64 * 1024);
  store_node node(bad, logger);
  EXPECT_TRUE(sink->contains("Can't open resume file [" + bad + "]: "));
  node.store->load_all(load_template(dir.path()));
  EXPECT_EQ(node.load_status().first, load_state::not_loaded);
  EXPECT_TRUE(sink->contains("failed to prepare select statement: "));
  seed_locally(node, t, "a");
  EXPECT_TRUE(sink->contains("failed to prepare insert statement: "));
}

// A torrent held for the add dialog is stored from its add: a crash before it is
// confirmed brings it back into the dialog, one after its confirmation (before its
// move ended) to the folder it was sent to, confirmed; a discard drops it, a
// finished move makes it a stored torrent like any other.
TEST_F(SaveResume, DialogTorrentIsStoredFromItsAdd) {
  auto t = content("final", "dialog.bin", 64 * 1024);
  const std::string hex = pelmo::engine::info_hash_hex(t.id);
  const fs::path temp = dir.path() / "tmp";
  const fs::path final_folder = dir.path() / "final";
  const auto add_to_dialog = [&](store_node& node) {
    lt::add_torrent_params p = loopback::add_params(t, temp);
    p.flags = lt::torrent_flags::update_subscribe | lt::torrent_flags::upload_mode;
    p.userdata = client_data_for_tag(torrent_tags::webui_dialog);
    lt::error_code ec;
    ASSERT_TRUE(node.store->add_torrent(p, ec)) << ec.message();
    ASSERT_TRUE(loopback::wait_until({node.pump()}, 10s, [&] { return node.tags.count(t.id); }));
  };
  const auto restart = [&](const std::function<void(store_node&)>& before_crash) {
    {
      store_node node(db, logger);
      node.store->load_all(load_template(dir.path()));
      add_to_dialog(node);
      before_crash(node);
    }
    auto node = std::make_unique<store_node>(db, logger);
    node->store->load_all(load_template(dir.path()));
    EXPECT_TRUE(loopback::wait_until({node->pump()}, 10s, [&] { return node->tags.count(t.id); }));
    return node;
  };

  {
    SCOPED_TRACE("crash while in the dialog");
    auto node = restart([&](store_node& node) {
      // The files chosen in the dialog are kept.
      node.ses->find_torrent(t.id).prioritize_files(
          std::vector<lt::download_priority_t>{lt::dont_download});
      ASSERT_TRUE(loopback::wait_until({node.pump()}, 10s, [&] {
        return stored_params(db, t.id).file_priorities ==
               std::vector<lt::download_priority_t>{lt::dont_download};
      }));
    });
    EXPECT_EQ(node->tags[t.id], torrent_tags::webui_dialog);
    const lt::torrent_status st = node->ses->find_torrent(t.id).status();
    EXPECT_EQ(st.save_path, temp.string());
    EXPECT_TRUE(st.flags & lt::torrent_flags::upload_mode);
    EXPECT_EQ(node->ses->find_torrent(t.id).get_file_priorities(),
              std::vector<lt::download_priority_t>{lt::dont_download});
    // Discarded: its row goes.
    node->ses->remove_torrent(node->ses->find_torrent(t.id));
    db_row row;
    EXPECT_TRUE(loopback::wait_until({node->pump()}, 10s, [&] { return !find_row(db, hex, row); }));
  }
  {
    SCOPED_TRACE("crash while its confirmed move runs");
    auto node = restart([&](store_node& node) {
      // What the dialog's confirmation writes before the engine moves it.
      node.store->note_move(t.id, final_folder.string());
      node.store->keep_flags(t.id, lt::torrent_flags::auto_managed,
                             lt::torrent_flags::paused | lt::torrent_flags::auto_managed |
                                 lt::torrent_flags::upload_mode);
    });
    EXPECT_EQ(node->tags[t.id], torrent_tag{});
    ASSERT_TRUE(
        loopback::wait_until({node->pump()}, 20s, [&] { return node->status_of(t).is_seeding; }));
    const lt::torrent_status st = node->ses->find_torrent(t.id).status();
    EXPECT_EQ(st.save_path, final_folder.string());
    EXPECT_FALSE(st.flags & lt::torrent_flags::upload_mode);
    EXPECT_TRUE(st.flags & lt::torrent_flags::auto_managed);
    node->ses->remove_torrent(node->ses->find_torrent(t.id));
    db_row row;
    EXPECT_TRUE(loopback::wait_until({node->pump()}, 10s, [&] { return !find_row(db, hex, row); }));
  }
  {
    SCOPED_TRACE("move finished");
    store_node node(db, logger);
    node.store->load_all(load_template(dir.path()));
    add_to_dialog(node);
    node.ses->find_torrent(t.id).move_storage(final_folder.string());
    node.ses->find_torrent(t.id).unset_flags(lt::torrent_flags::upload_mode);
    ASSERT_TRUE(loopback::wait_until({node.pump()}, 20s, [&] {
      return node.store->outstanding() == 0 &&
             stored_params(db, t.id).save_path == final_folder.string();
    }));
  }
  store_node node(db, logger);
  node.store->load_all(load_template(dir.path()));
  ASSERT_TRUE(loopback::wait_until({node.pump()}, 10s, [&] { return node.tags.count(t.id); }));
  EXPECT_EQ(node.tags[t.id], torrent_tag{});
}

TEST_F(SaveResume, TextRowOfTorrentWithoutMetadataIsReplacedWhenMetadataArrives) {
  auto t = content("seed", "meta.bin", 256 * 1024);
  auto seeder = loopback::make_session();
  seeder->async_add_torrent(loopback::add_params(t, dir.path() / "seed"));
  ASSERT_TRUE(loopback::wait_until(*seeder, 20s, [&] {
    auto h = seeder->find_torrent(t.id);
    return h.is_valid() && h.status().is_seeding;
  }));

  store_node node(db, logger);
  node.store->load_all(load_template(dir.path()));
  lt::add_torrent_params p;
  p.info_hashes = lt::info_hash_t(t.id);
  p.name = "by info-hash";
  p.save_path = (dir.path() / "dl").string();
  node.ses->async_add_torrent(std::move(p));
  const std::string hex = pelmo::engine::info_hash_hex(t.id);
  db_row row;
  ASSERT_TRUE(loopback::wait_until({node.pump()}, 10s, [&] { return find_row(db, hex, row); }));
  EXPECT_EQ(row.resume_type, SQLITE_TEXT);
  EXPECT_EQ(std::string(row.resume.begin(), row.resume.end()), "by info-hash");
  EXPECT_EQ(row.save_path, (dir.path() / "dl").string());

  loopback::connect(node.ses->find_torrent(t.id), *seeder);
  ASSERT_TRUE(loopback::wait_until({{seeder.get(), {}}, node.pump()}, 20s, [&] {
    lt::error_code ec;
    return find_row(db, hex, row) && row.resume_type == SQLITE_BLOB &&
           lt::read_resume_data(row.resume, ec).ti;
  }));
  EXPECT_EQ(row.save_path_type, SQLITE_NULL);
}

TEST_F(SaveResume, PeriodicRequestsFollowTheCursorAndEndWithFlush) {
  using clock = std::chrono::steady_clock;
  const clock::time_point start = clock::now();
  std::atomic<std::int64_t> offset_s{0};
  store_node node(db, logger, [&] { return start + std::chrono::seconds(offset_s.load()); });
  node.store->load_all(load_template(dir.path()));

  // Ten stopped torrents, as most of a long list are, and one running: a running
  // torrent counts its running time, so the engine marks it as changed every second
  // (and its stats alerts drive the periodic requests).
  std::vector<loopback::test_torrent> torrents;
  for (int i = 0; i < 10; ++i)
    torrents.push_back(content("many", "t" + std::to_string(i) + ".bin", 16 * 1024));
  const loopback::test_torrent running = content("many", "running.bin", 16 * 1024);
  for (const auto& t : torrents)
    node.ses->async_add_torrent(loopback::add_params(t, dir.path() / "many"));
  node.ses->async_add_torrent(loopback::add_params(running, dir.path() / "many"));
  const auto stop = [&](const loopback::test_torrent& t) {
    node.ses->find_torrent(t.id).unset_flags(lt::torrent_flags::auto_managed);
    node.ses->find_torrent(t.id).pause();
  };
  const auto stopped = [&](const loopback::test_torrent& t) {
    return static_cast<bool>(node.status_of(t).flags & lt::torrent_flags::paused);
  };
  ASSERT_TRUE(loopback::wait_until({node.pump()}, 20s, [&] {
    for (const auto& t : torrents) {
      if (!node.status_of(t).is_seeding) return false;
    }
    return node.status_of(running).is_seeding && node.store->outstanding() == 0;
  }));
  for (const auto& t : torrents) stop(t);
  ASSERT_TRUE(loopback::wait_until({node.pump()}, 10s, [&] {
    return std::all_of(torrents.begin(), torrents.end(), stopped) && node.store->outstanding() == 0;
  }));
  // The change: an upload limit, which the engine keeps in the resume data.
  const auto stored_limit = [&](std::size_t i) {
    return stored_params(db, torrents[i].id).upload_limit;
  };
  const auto change = [&](std::size_t count, int limit) {
    for (std::size_t i = 0; i < count; ++i)
      node.ses->find_torrent(torrents[i].id).set_upload_limit(limit);
  };
  node.ses->find_torrent(running.id).set_upload_limit(1'000'000);

  // The rotation alone: the minute's request to modified torrents would take them.
  node.store->set_modified_interval(std::chrono::hours(24));
  const auto refused = [&] {
    return node.delivered[int{lt::save_resume_data_failed_alert::alert_type}];
  };
  // Lets `seconds` pass; the stopped torrents the rotation asked.
  const auto rotate = [&](int seconds, const std::string& passed) {
    sink->clear();
    offset_s += seconds;
    EXPECT_TRUE(loopback::wait_until({node.pump()}, 10s, [&] {
      return sink->contains("time: " + passed + " interval: 900s ]") &&
             node.store->outstanding() == 0;
    })) << passed;
    std::vector<std::string> asked;
    for (const auto& l : sink->lines()) {
      const auto at = l.find("saving resume data for: ");
      if (at != std::string::npos && l.substr(at + 24) != running.name)
        asked.push_back(l.substr(at + 24));
    }
    // The rotation passes torrents in the order of its own set, not of their names.
    std::sort(asked.begin(), asked.end());
    return asked;
  };
  // A last tick of a torrent's counters can mark it changed after the save its
  // pause brought: a first period saves whatever the pauses left.
  rotate(900, "900s num-torrents: 11");
  const int refused_at_start = refused();

  // A whole period passes all 11 torrents: of the stopped ones, only the 3 changed
  // are asked, and each of them is written.
  change(3, 100'000);
  EXPECT_EQ(rotate(900, "900s num-torrents: 11"),
            (std::vector<std::string>{"t0.bin", "t1.bin", "t2.bin"}));
  for (std::size_t i = 0; i < torrents.size(); ++i)
    EXPECT_EQ(stored_limit(i) == 100'000, i < 3) << i;

  // 11 torrents and 90 s: the rotation passes one torrent, and the next 90 s the
  // next one; 11 such passes ask each of the 10 changed torrents once.
  change(torrents.size(), 200'000);
  std::set<std::string> names;
  for (int pass = 0; pass < 11; ++pass) {
    const std::vector<std::string> asked = rotate(90, "90s num-torrents: 1");
    EXPECT_LE(asked.size(), 1u) << pass;
    for (const auto& name : asked) EXPECT_TRUE(names.insert(name).second) << name;
  }
  EXPECT_EQ(names.size(), torrents.size());
  for (std::size_t i = 0; i < torrents.size(); ++i) EXPECT_EQ(stored_limit(i), 200'000) << i;
  EXPECT_EQ(refused(), refused_at_start);

  // The last save asks only the torrents changed since their last save, and each
  // of them is written; the others are not asked at all. The running one, which
  // always has something new, goes first.
  node.ses->remove_torrent(node.ses->find_torrent(running.id));
  db_row row;
  ASSERT_TRUE(loopback::wait_until({node.pump()}, 10s, [&] {
    return !find_row(db, pelmo::engine::info_hash_hex(running.id), row) &&
           node.store->outstanding() == 0;
  }));
  constexpr std::size_t changed = 3;
  change(changed, 300'000);
  node.store->flush();
  EXPECT_EQ(node.store->outstanding(), static_cast<std::int32_t>(changed));
  ASSERT_TRUE(
      loopback::wait_until({node.pump()}, 10s, [&] { return node.store->outstanding() == 0; }));
  EXPECT_EQ(refused(), refused_at_start);
  for (std::size_t i = 0; i < torrents.size(); ++i)
    EXPECT_EQ(stored_limit(i), i < changed ? 300'000 : 200'000) << i;

  // No periodic request once flushed, however much time passes, however much changes.
  node.ses->find_torrent(torrents.back().id).resume();
  sink->clear();
  offset_s += 900;
  int stats_seen = 0;
  loopback::pumped_session counting{node.ses.get(), [&](const std::vector<lt::alert*>& alerts) {
                                      for (auto* a : alerts)
                                        stats_seen +=
                                            a->type() == pelmo::engine::alert_numbers::stats;
                                      node.dispatcher->deliver(alerts);
                                    }};
  ASSERT_TRUE(loopback::wait_until({counting}, 10s, [&] { return stats_seen >= 3; }));
  EXPECT_FALSE(sink->contains("saving resume data"));
  EXPECT_EQ(node.store->outstanding(), 0);
}

// --- adds through the store ----------------------------------------------------

std::vector<char> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The torrent is restorable the moment add_torrent returns, whatever its flags and
// however it came: the node is dropped without a single alert handled, as a kill
// would leave it.
TEST_F(SaveResume, AddedTorrentIsRestorableBeforeItsAddAlert) {
  auto t = content("data", "added.bin", 64 * 1024);
  const std::string tracker = "http://127.0.0.1:1/announce";
  const std::string backup_tracker = "http://127.0.0.1:2/announce";
  const std::string web_seed = "http://127.0.0.1:3/files/";
  struct {
    const char* name;
    bool magnet;
    lt::torrent_flags_t flags;
  } cases[] = {
      {"stopped", false, lt::torrent_flags::update_subscribe | lt::torrent_flags::paused},
      {"started", false, lt::torrent_flags::update_subscribe | lt::torrent_flags::auto_managed},
      {"magnet", true, lt::torrent_flags::update_subscribe | lt::torrent_flags::paused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string case_db = dir.file(std::string("resume-") + c.name + ".dat");
    lt::add_torrent_params p;
    if (c.magnet) {
      p.info_hashes = lt::info_hash_t(t.id);
      p.name = "by link";
      p.trackers.push_back(tracker);
    } else {
      // As read from a .torrent file: the announce URLs and web seeds are in the
      // info object, the parameters' own lists are empty.
      auto ti = std::make_shared<lt::torrent_info>(*t.info);
      ti->add_tracker(tracker, 0);
      ti->add_tracker(backup_tracker, 1);
      ti->add_url_seed(web_seed);
      p.ti = std::move(ti);
    }
    p.save_path = (dir.path() / "data").string();
    p.flags = c.flags;
    p.userdata = client_data_for_tag(torrent_tags::webui);
    {
      store_node node(case_db, logger);
      node.store->load_all(load_template(dir.path()));
      lt::error_code ec;
      ASSERT_TRUE(node.store->add_torrent(p, ec)) << ec.message();
      db_row row;
      ASSERT_TRUE(find_row(case_db, pelmo::engine::info_hash_hex(t.id), row));
      EXPECT_EQ(row.resume_type, SQLITE_BLOB);
    }
    store_node node(case_db, logger);
    node.store->load_all(load_template(dir.path() / "template"));
    ASSERT_TRUE(loopback::wait_until({node.pump()}, 10s, [&] {
      return node.load_status().first == load_state::loaded &&
             node.ses->find_torrent(t.id).is_valid();
    }));
    lt::torrent_handle h = node.ses->find_torrent(t.id);
    lt::torrent_status st = h.status(lt::torrent_handle::query_save_path);
    EXPECT_EQ(st.save_path, (dir.path() / "data").string());
    EXPECT_EQ(static_cast<bool>(st.flags & lt::torrent_flags::paused),
              static_cast<bool>(c.flags & lt::torrent_flags::paused));
    EXPECT_EQ(static_cast<bool>(st.flags & lt::torrent_flags::auto_managed),
              static_cast<bool>(c.flags & lt::torrent_flags::auto_managed));
    EXPECT_EQ(st.has_metadata, !c.magnet);
    auto trackers = h.trackers();
    ASSERT_EQ(trackers.size(), c.magnet ? 1u : 2u);
    EXPECT_EQ(trackers.front().url, tracker);
    if (!c.magnet) {
      EXPECT_EQ(trackers.back().url, backup_tracker);
      EXPECT_EQ(trackers.back().tier, 1);
      EXPECT_EQ(h.url_seeds(), std::set<std::string>{web_seed});
    }
  }
}

// The web API's flags lack the engine's need-save-resume mark; the first request
// must still be answered with resume data, not "nothing changed".
TEST_F(SaveResume, FailedAddLeavesNoRowAndADuplicateKeepsTheStoredOne) {
  auto t = content("data", "dup.bin", 64 * 1024);
  auto bad = content("data", "bad.bin", 64 * 1024);
  store_node node(db, logger);
  node.store->load_all(load_template(dir.path()));

  // Held for the add dialog without the store (no row), then added directly where
  // a duplicate is an error: the refused add leaves no row behind.
  seed_locally(node, bad, "data", client_data_for_tag(torrent_tags::webui_dialog));
  lt::add_torrent_params refused = loopback::add_params(bad, dir.path() / "data");
  refused.flags |= lt::torrent_flags::duplicate_is_error;
  lt::error_code ec;
  ASSERT_TRUE(node.store->add_torrent(refused, ec));
  db_row row;
  EXPECT_TRUE(find_row(db, pelmo::engine::info_hash_hex(bad.id), row));
  ASSERT_TRUE(loopback::wait_until({node.pump()}, 10s, [&] {
    return node.delivered[int{lt::add_torrent_alert::alert_type}] == 2;
  }));
  EXPECT_FALSE(find_row(db, pelmo::engine::info_hash_hex(bad.id), row));
  EXPECT_TRUE(
      sink->contains("removing " + pelmo::engine::info_hash_hex(bad.id) + " (its add failed)"));
  node.ses->remove_torrent(node.ses->find_torrent(bad.id));

  // Added again while it is stored: its row and its progress stay.
  seed_locally(node, t, "data");
  node.store->flush();
  ASSERT_TRUE(loopback::wait_until({node.pump()}, 10s, [&] {
    return node.store->outstanding() == 0 && row_is_complete(db, t);
  }));
  ASSERT_TRUE(node.store->add_torrent(loopback::add_params(t, dir.path() / "data"), ec));
  ASSERT_TRUE(loopback::wait_until({node.pump()}, 10s, [&] {
    return node.delivered[int{lt::add_torrent_alert::alert_type}] == 4 &&
           node.store->outstanding() == 0 && node.ses->get_torrents().size() == 1;
  }));
  EXPECT_TRUE(row_is_complete(db, t));
}

// A new torrent's row is written at its add whatever flags its adder gave it, and
// is what the engine would save: the engine is not asked again until the torrent
// changes, and the added time survives a restart.
TEST_F(SaveResume, ANewTorrentsRowIsWrittenAtItsAddWhateverItsFlags) {
  auto t = content("data", "first.bin", 64 * 1024);
  std::int64_t added_time = 0;
  {
    store_node node(db, logger);
    node.store->load_all(load_template(dir.path()));
    lt::add_torrent_params p = loopback::add_params(t, dir.path() / "data");
    p.flags = lt::torrent_flags::update_subscribe | lt::torrent_flags::paused;
    lt::error_code ec;
    ASSERT_TRUE(node.store->add_torrent(p, ec));
    const lt::add_torrent_params stored = stored_params(db, t.id);
    ASSERT_TRUE(stored.ti);
    EXPECT_EQ(stored.save_path, (dir.path() / "data").string());
    added_time = stored.added_time;
    EXPECT_NE(added_time, 0);
    const auto seen = [&](int type) { return node.delivered[type]; };
    ASSERT_TRUE(loopback::wait_until({node.pump()}, 10s,
                                     [&] { return seen(lt::add_torrent_alert::alert_type) == 1; }));
    // A request made at the add reaches the engine before this one, and is answered
    // before it.
    node.ses->post_session_stats();
    ASSERT_TRUE(loopback::wait_until({node.pump()}, 10s, [&] {
      return seen(lt::session_stats_alert::alert_type) == 1 && node.store->outstanding() == 0;
    }));
    EXPECT_EQ(seen(lt::save_resume_data_alert::alert_type), 0);
    EXPECT_EQ(seen(lt::save_resume_data_failed_alert::alert_type), 0);
    EXPECT_EQ(node.status_of(t).added_time, added_time);
  }

  store_node node(db, logger);
  node.store->load_all(load_template(dir.path()));
  ASSERT_TRUE(loopback::wait_until({node.pump()}, 10s, [&] {
    return node.load_status().first == load_state::loaded && node.status_of(t).handle.is_valid();
  }));
  EXPECT_EQ(node.status_of(t).added_time, added_time);
}

// A new torrent stays as its add stored it until something changes it: its check
// that finds no file asks for nothing, one that finds its files stores the pieces
// it found once it ends.
TEST_F(SaveResume, ANewTorrentsCheckIsStoredOnlyWhenItFoundFiles) {
  auto there = content("data", "there.bin", 64 * 1024);
  auto missing = content("elsewhere", "missing.bin", 64 * 1024);
  store_node node(db, logger);
  node.store->load_all(load_template(dir.path()));
  // Started as the web API starts them: the queue does not resume them later.
  const auto started = [](lt::add_torrent_params p) {
    p.flags = lt::torrent_flags::update_subscribe | lt::torrent_flags::auto_managed;
    return p;
  };
  lt::error_code ec;
  ASSERT_TRUE(
      node.store->add_torrent(started(loopback::add_params(there, dir.path() / "data")), ec));
  ASSERT_TRUE(
      node.store->add_torrent(started(loopback::add_params(missing, dir.path() / "empty")), ec));
  const std::vector<char> missing_row = stored_row(db, missing.id);
  const auto seen = [&](int type) { return node.delivered[type]; };
  ASSERT_TRUE(loopback::wait_until({node.pump()}, 10s, [&] {
    return seen(lt::torrent_checked_alert::alert_type) == 2 && node.store->outstanding() == 0 &&
           row_is_complete(db, there);
  }));
  // Anything asked for at the checks is answered before the stats.
  node.ses->post_session_stats();
  ASSERT_TRUE(loopback::wait_until({node.pump()}, 10s, [&] {
    return seen(lt::session_stats_alert::alert_type) == 1 && node.store->outstanding() == 0;
  }));
  EXPECT_GE(seen(lt::save_resume_data_alert::alert_type), 1);
  EXPECT_EQ(stored_row(db, missing.id), missing_row);
}

TEST_F(SaveResume, AddsFromManyThreadsAreAllStored) {
  store_node node(db, logger);
  node.store->load_all(load_template(dir.path()));
  constexpr int threads = 8;
  constexpr int per_thread = 8;
  std::vector<std::thread> adders;
  std::atomic<int> refused{0};
  for (int i = 0; i < threads; ++i) {
    adders.emplace_back([&, i] {
      for (int j = 0; j < per_thread; ++j) {
        lt::add_torrent_params p;
        lt::sha1_hash id;
        id[0] = static_cast<std::uint8_t>(i + 1);
        id[1] = static_cast<std::uint8_t>(j + 1);
        p.info_hashes = lt::info_hash_t(id);
        p.save_path = dir.path().string();
        p.flags = lt::torrent_flags::paused;
        lt::error_code ec;
        if (!node.store->add_torrent(p, ec)) ++refused;
      }
    });
  }
  for (auto& a : adders) a.join();
  EXPECT_EQ(refused.load(), 0);
  // Each commit is one sync of the log; adds that meet share it.
  EXPECT_EQ(journal_mode(db), "wal");
  EXPECT_EQ(read_rows(db).size(), static_cast<std::size_t>(threads * per_thread));
  ASSERT_TRUE(loopback::wait_until(
      {node.pump()}, 20s, [&] { return node.ses->get_torrents().size() == threads * per_thread; }));
  EXPECT_EQ(read_rows(db).size(), static_cast<std::size_t>(threads * per_thread));
}

TEST_F(SaveResume, AddFailsWhenTheDatabaseIsUnusable) {
  const std::string bad = (dir.path() / "missing-folder" / "resume.dat").string();
  auto t = content("a", "alpha.bin", 64 * 1024);
  store_node node(bad, logger);
  lt::error_code ec;
  EXPECT_FALSE(node.store->add_torrent(loopback::add_params(t, dir.path() / "a"), ec));
  EXPECT_EQ(ec, lt::error_code(EIO, lt::generic_category()));
  EXPECT_TRUE(sink->contains("Can't store added torrent " + pelmo::engine::info_hash_hex(t.id)));
  EXPECT_FALSE(loopback::wait_until({node.pump()}, 500ms,
                                    [&] { return !node.ses->get_torrents().empty(); }));
}

TEST_F(SaveResume, StopAndStartAreStoredAtOnce) {
  auto t = content("data", "stop.bin", 64 * 1024);
  store_node node(db, logger);
  node.store->load_all(load_template(dir.path()));
  seed_locally(node, t, "data");
  lt::torrent_handle h = node.ses->find_torrent(t.id);
  const auto stored_paused = [&] {
    return static_cast<bool>(stored_params(db, t.id).flags & lt::torrent_flags::paused);
  };
  ASSERT_FALSE(stored_paused());
  h.unset_flags(lt::torrent_flags::auto_managed);
  h.pause();
  EXPECT_TRUE(loopback::wait_until({node.pump()}, 10s, stored_paused));
  h.resume();
  EXPECT_TRUE(loopback::wait_until({node.pump()}, 10s, [&] { return !stored_paused(); }));

  // The web API's stop is in the row before the engine has answered anything.
  node.store->keep_flags(t.id, lt::torrent_flags::paused,
                         lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
  lt::add_torrent_params kept = stored_params(db, t.id);
  EXPECT_TRUE(kept.flags & lt::torrent_flags::paused);
  EXPECT_FALSE(kept.flags & lt::torrent_flags::auto_managed);
  EXPECT_EQ(kept.have_pieces.count(), t.info->num_pieces());
  ASSERT_TRUE(kept.ti);
}

// A recheck of a restored torrent that finds a damaged piece is in its row once the
// check ends, with no periodic save (the clock stands still) to write it; the check
// of the restored row at load writes nothing.
TEST_F(SaveResume, RecheckResultOfARestoredTorrentIsStoredWhenTheCheckEnds) {
  auto t = content("data", "recheck.bin", 2 * mib);
  const int pieces = t.info->num_pieces();
  {
    store_node node(db, logger);
    node.store->load_all(load_template(dir.path()));
    seed_locally(node, t, "data");
    ASSERT_TRUE(loopback::wait_until({node.pump()}, 10s, [&] {
      return row_is_complete(db, t) && node.store->outstanding() == 0;
    }));
  }
  constexpr int damaged = 3;
  {
    std::fstream file(dir.path() / "data" / "recheck.bin",
                      std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(std::streamoff{damaged} * t.info->piece_length());
    const std::vector<char> junk(static_cast<std::size_t>(t.info->piece_length()), 'x');
    file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    ASSERT_TRUE(file.good());
  }

  const auto frozen = std::chrono::steady_clock::now();
  store_node node(db, logger, [frozen] { return frozen; });
  sink->clear();
  node.store->load_all(load_template(dir.path()));
  const auto checked = [&] { return node.delivered[int{lt::torrent_checked_alert::alert_type}]; };
  ASSERT_TRUE(loopback::wait_until({node.pump()}, 20s, [&] {
    return node.load_status().first == load_state::loaded && checked() == 1 &&
           node.store->outstanding() == 0;
  }));
  const std::string saved_line = "saving " + pelmo::engine::info_hash_hex(t.id);
  EXPECT_EQ(count_lines(*sink, saved_line), 0);

  // As the web API's recheck does it.
  lt::torrent_handle h = node.ses->find_torrent(t.id);
  h.force_recheck();
  node.store->keep_recheck(t.id, h);
  ASSERT_TRUE(loopback::wait_until({node.pump()}, 20s, [&] {
    const lt::torrent_status st = node.status_of(t);
    return checked() == 2 && st.state != lt::torrent_status::checking_files &&
           st.state != lt::torrent_status::checking_resume_data && node.store->outstanding() == 0;
  }));
  ASSERT_EQ(node.status_of(t).num_pieces, pieces - 1);
  const lt::add_torrent_params stored = stored_params(db, t.id);
  EXPECT_EQ(stored.have_pieces.count(), pieces - 1);
  ASSERT_GT(stored.have_pieces.size(), damaged);
  EXPECT_FALSE(stored.have_pieces[lt::piece_index_t{damaged}]);
}
// A removal with the files deletes the row first; resume data asked for before it
// does not bring it back, a new add does.
TEST_F(SaveResume, DroppedTorrentStaysDroppedUntilAddedAgain) {
  auto t = content("data", "drop.bin", 64 * 1024);
  store_node node(db, logger);
  node.store->load_all(load_template(dir.path()));
  seed_locally(node, t, "data");
  const std::string hex = pelmo::engine::info_hash_hex(t.id);
  db_row row;
  ASSERT_TRUE(find_row(db, hex, row));

  const int saved = node.delivered[int{lt::save_resume_data_alert::alert_type}];
  node.store->store_torrent(node.ses->find_torrent(t.id), true);
  // Removed with its files: the row stays marked so until their deletes are on the
  // disk, and no later resume data brings it back.
  ASSERT_TRUE(node.store->drop_stored(t.id));
  EXPECT_EQ(column_of(db, hex, "DELETE_FILES"), "1");
  ASSERT_TRUE(loopback::wait_until({node.pump()}, 10s, [&] {
    return node.store->outstanding() == 0 &&
           node.delivered[int{lt::save_resume_data_alert::alert_type}] > saved;
  }));
  EXPECT_EQ(column_of(db, hex, "DELETE_FILES"), "1");
  EXPECT_TRUE(sink->contains("removing " + hex + " (with its files)"));

  node.ses->remove_torrent(node.ses->find_torrent(t.id));
  ASSERT_TRUE(loopback::wait_until({node.pump()}, 10s, [&] {
    return node.delivered[int{lt::torrent_removed_alert::alert_type}] == 1;
  }));
  lt::error_code ec;
  ASSERT_TRUE(node.store->add_torrent(loopback::add_params(t, dir.path() / "data"), ec));
  ASSERT_TRUE(loopback::wait_until({node.pump()}, 10s, [&] { return row_is_complete(db, t); }));
}

// A removal with the files answered, then a power cut before the engine's deletes
// reached the disk (here: before it deleted anything): the next start deletes
// them and does not restore the torrent. Removed for real, the row goes once the
// files are gone.
TEST_F(SaveResume, RemovalWithFilesIsFinishedByTheNextStartAfterACut) {
  auto t = content("data", "gone.bin", 64 * 1024);
  const std::string hex = pelmo::engine::info_hash_hex(t.id);
  const fs::path file = dir.path() / "data" / "gone.bin";
  {
    store_node node(db, logger);
    node.store->load_all(load_template(dir.path()));
    seed_locally(node, t, "data");
    ASSERT_TRUE(node.store->drop_stored(t.id));
  }
  ASSERT_TRUE(fs::exists(file));
  {
    store_node node(db, logger);
    node.store->load_all(load_template(dir.path()));
    EXPECT_FALSE(fs::exists(file));
    db_row row;
    EXPECT_FALSE(find_row(db, hex, row));
    EXPECT_EQ(node.load_status().first, load_state::loaded);
    EXPECT_FALSE(node.ses->find_torrent(t.id).is_valid());
    EXPECT_TRUE(sink->contains("removed " + hex + " with its files"));

    auto other = content("data", "other.bin", 64 * 1024);
    seed_locally(node, other, "data");
    const std::string other_hex = pelmo::engine::info_hash_hex(other.id);
    ASSERT_TRUE(node.store->drop_stored(other.id));
    node.ses->remove_torrent(node.ses->find_torrent(other.id), lt::session::delete_files);
    ASSERT_TRUE(loopback::wait_until({node.pump()}, 10s, [&] {
      return !find_row(db, other_hex, row) &&
             node.delivered[int{lt::torrent_deleted_alert::alert_type}] == 1;
    }));
    EXPECT_FALSE(fs::exists(dir.path() / "data" / "other.bin"));
  }
}

// A finished move, then a power cut that brought the files back in the old folder
// (the row names it until the deletes there are synced): the next start deletes
// that copy and the torrent seeds from the new one.
TEST_F(SaveResume, OldCopyOfAFinishedMoveIsDeletedByTheNextStart) {
  auto t = content("from", "moved.bin", 64 * 1024);
  const std::string hex = pelmo::engine::info_hash_hex(t.id);
  const fs::path to = dir.path() / "to";
  {
    store_node node(db, logger);
    node.store->load_all(load_template(dir.path()));
    seed_locally(node, t, "from");
    node.store->note_move(t.id, to.string());
    node.ses->find_torrent(t.id).move_storage(to.string());
    ASSERT_TRUE(loopback::wait_until({node.pump()}, 20s, [&] {
      return node.delivered[int{lt::storage_moved_alert::alert_type}] == 1 &&
             column_of(db, hex, "LEFT_PATH").empty();
    }));
    EXPECT_EQ(stored_params(db, t.id).save_path, to.string());
  }
  // What the cut leaves: the deletes in the old folder undone, the row as it was
  // before they were synced.
  fs::copy_file(to / "moved.bin", dir.path() / "from" / "moved.bin");
  exec_sql(db, "UPDATE TORRENTS SET LEFT_PATH = '" + (dir.path() / "from").string() + "';");
  store_node node(db, logger);
  node.store->load_all(load_template(dir.path()));
  EXPECT_FALSE(fs::exists(dir.path() / "from" / "moved.bin"));
  EXPECT_TRUE(column_of(db, hex, "LEFT_PATH").empty());
  const std::vector<left_files_report> told = node.store->take_left_reports();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].deleted, 1);
  EXPECT_EQ(told[0].folder, (dir.path() / "from").string());
  ASSERT_TRUE(
      loopback::wait_until({node.pump()}, 20s, [&] { return node.status_of(t).is_seeding; }));
  EXPECT_EQ(node.ses->find_torrent(t.id).status(lt::torrent_handle::query_save_path).save_path,
            to.string());
}

// A removal with the files answered, then a cut, then another user replaces the
// save folder (in a shared folder they may write) with a link to the owner's home
// before the next start: the start deletes nothing through it, says so, and keeps
// the row marked; once mended, a start finishes the removal and says so too.
TEST_F(SaveResume, RemovalWithFilesGoesThroughNoLinkPlantedAfterTheCut) {
  if (::geteuid() != 0) GTEST_SKIP() << "a link of another user needs root (lchown)";
  const fs::path shared = dir.path() / "shared";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  auto t = content("shared/data", "readme.txt", 64 * 1024);
  const std::string hex = pelmo::engine::info_hash_hex(t.id);
  {
    store_node node(db, logger);
    node.store->load_all(load_template(dir.path()));
    seed_locally(node, t, "shared/data");
    ASSERT_TRUE(node.store->drop_stored(t.id));
  }
  EXPECT_EQ(column_of(db, hex, "DELETE_FILES"), "1");
  const fs::path home = dir.path() / "home";
  fs::create_directories(home);
  fs::copy_file(shared / "data" / "readme.txt", home / "readme.txt");
  fs::rename(shared / "data", shared / "data.aside");
  fs::create_directory_symlink(home, shared / "data");
  ASSERT_EQ(::lchown((shared / "data").c_str(), 65534, 65534), 0);
  {
    store_node node(db, logger);
    node.store->load_all(load_template(dir.path()));
    EXPECT_TRUE(fs::exists(home / "readme.txt"));
    EXPECT_TRUE(fs::exists(shared / "data.aside" / "readme.txt"));
    EXPECT_EQ(column_of(db, hex, "DELETE_FILES"), "1");
    EXPECT_FALSE(node.ses->find_torrent(t.id).is_valid());
    const std::vector<left_files_report> told = node.store->take_left_reports();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].deleted, 0);
    EXPECT_NE(told[0].why.find((shared / "data").string()), std::string::npos) << told[0].why;
    EXPECT_TRUE(node.store->take_left_reports().empty());
  }
  fs::remove(shared / "data");
  fs::rename(shared / "data.aside", shared / "data");
  store_node node(db, logger);
  node.store->load_all(load_template(dir.path()));
  EXPECT_FALSE(fs::exists(shared / "data" / "readme.txt"));
  EXPECT_TRUE(fs::exists(home / "readme.txt"));
  db_row row;
  EXPECT_FALSE(find_row(db, hex, row));
  const std::vector<left_files_report> told = node.store->take_left_reports();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].deleted, 1);
  EXPECT_EQ(told[0].name, "readme.txt");
  EXPECT_TRUE(told[0].why.empty());
}

// A removal with the files answered, then a cut, and the disk holding the files
// remounted read-only before the next start: that start deletes nothing, says
// why, and keeps the row marked; once the disk is writable a start finishes the
// removal.
TEST_F(SaveResume, RemovalWithFilesTheDiskWillNotDeleteIsToldAndTriedAgain) {
  PELMO_REQUIRE_MOUNTING();
  small_volume disk(dir.file("disk"), 1 << 20);
  auto t = content("disk/data", "kept.bin", 64 * 1024);
  const std::string hex = pelmo::engine::info_hash_hex(t.id);
  const fs::path file = dir.path() / "disk" / "data" / "kept.bin";
  {
    store_node node(db, logger);
    node.store->load_all(load_template(dir.path()));
    seed_locally(node, t, "disk/data");
    ASSERT_TRUE(node.store->drop_stored(t.id));
  }
  disk.set_read_only(true);
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    sink->clear();
    store_node node(db, logger);
    node.store->load_all(load_template(dir.path()));
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(column_of(db, hex, "DELETE_FILES"), "1");
    EXPECT_FALSE(node.ses->find_torrent(t.id).is_valid());
    EXPECT_EQ(node.load_status().first, load_state::loaded);
    const std::vector<left_files_report> told = node.store->take_left_reports();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].name, "kept.bin");
    EXPECT_EQ(told[0].folder, (dir.path() / "disk" / "data").string());
    EXPECT_EQ(told[0].deleted, 0);
    EXPECT_EQ(told[0].failed, 1);
    EXPECT_EQ(told[0].why, "[" + file.string() + "]: Read-only file system");
    EXPECT_TRUE(sink->contains("[error] could not delete 1 file(s) of " + hex + " left in [" +
                               (dir.path() / "disk" / "data").string() + "] by the last run"))
        << ::testing::PrintToString(sink->lines());
    EXPECT_FALSE(sink->contains("removed " + hex));
  }
  disk.set_read_only(false);
  sink->clear();
  store_node node(db, logger);
  node.store->load_all(load_template(dir.path()));
  EXPECT_FALSE(fs::exists(file));
  db_row row;
  EXPECT_FALSE(find_row(db, hex, row));
  EXPECT_TRUE(sink->contains("removed " + hex + " with its files"));
  const std::vector<left_files_report> told = node.store->take_left_reports();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].deleted, 1);
  EXPECT_EQ(told[0].failed, 0);
  EXPECT_TRUE(told[0].why.empty());
}

// The engine's deletes of a torrent removed with its files fail (a folder of the
// user's stands at a file's name): the log says so, not that it was removed with
// its files, and the row stays marked for the next start, which finishes the
// removal and leaves the user's folder.
TEST_F(SaveResume, AFailedDeleteWhileRunningLeavesTheRemovalToTheNextStart) {
  auto t = content("src", "stuck.bin", 64 * 1024);
  const std::string hex = pelmo::engine::info_hash_hex(t.id);
  const fs::path blocked = dir.path() / "blocked";
  loopback::write_random_file(blocked / "stuck.bin" / "inside", 10);
  {
    store_node node(db, logger);
    node.store->load_all(load_template(dir.path()));
    lt::error_code ec;
    ASSERT_TRUE(node.store->add_torrent(loopback::add_params(t, blocked), ec)) << ec.message();
    lt::torrent_handle h;
    ASSERT_TRUE(loopback::wait_until({node.pump()}, 10s, [&] {
      h = node.ses->find_torrent(t.id);
      return h.is_valid() && node.delivered[int{lt::add_torrent_alert::alert_type}] == 1;
    }));
    ASSERT_TRUE(remove_with_files(*node.store, *node.ses, h, t.id));
    ASSERT_TRUE(loopback::wait_until({node.pump()}, 10s, [&] {
      return node.delivered[int{lt::torrent_delete_failed_alert::alert_type}] == 1;
    }));
    EXPECT_EQ(column_of(db, hex, "DELETE_FILES"), "1");
    EXPECT_TRUE(sink->contains("[error] removed " + hex + "; could not delete its files ("))
        << ::testing::PrintToString(sink->lines());
    EXPECT_FALSE(sink->contains("removed " + hex + " with its files"));
  }
  store_node node(db, logger);
  node.store->load_all(load_template(dir.path()));
  db_row row;
  EXPECT_FALSE(find_row(db, hex, row));
  EXPECT_TRUE(sink->contains("removed " + hex + " with its files"));
  EXPECT_TRUE(fs::exists(blocked / "stuck.bin" / "inside"));
  EXPECT_FALSE(node.ses->find_torrent(t.id).is_valid());
}

// A removal with the files during a move to another disk, then a cut: the files
// are partly in the stored folder and partly at the move's target. The next start
// deletes them at both places.
TEST_F(SaveResume, RemovalDuringAMoveIsFinishedAtBothPlaces) {
  loopback::write_random_file(dir.path() / "from" / "pack" / "a.bin", 40000);
  loopback::write_random_file(dir.path() / "from" / "pack" / "b.bin", 30000);
  const loopback::test_torrent t =
      loopback::make_torrent(dir.path() / "from" / "pack", dir.path() / "pack.torrent");
  const std::string hex = pelmo::engine::info_hash_hex(t.id);
  const fs::path to = dir.path() / "to";
  {
    store_node node(db, logger);
    node.store->load_all(load_template(dir.path()));
    seed_locally(node, t, "from");
    node.store->note_move(t.id, to.string());
    ASSERT_TRUE(node.store->drop_stored(t.id));
  }
  // What the move had done at the cut: one file copied over and gone from the old
  // folder, where its second name is left.
  const lt::file_storage& files = t.info->files();
  for (const lt::file_index_t i : files.file_range())
    if (fs::path(files.file_path(i)).filename() == "a.bin")
      fs::create_hard_link(
          dir.path() / "from" / "pack" / "a.bin",
          dir.path() / "from" / "pack" /
              ("." +
               pelmo::engine::info_hash_hex(pelmo::engine::storage_id(t.info->info_hashes())) +
               "." + std::to_string(static_cast<int>(i)) + ".kept"));
  fs::create_directories(to / "pack");
  fs::rename(dir.path() / "from" / "pack" / "a.bin", to / "pack" / "a.bin");
  fs::copy_file(dir.path() / "from" / "pack" / "b.bin", to / "pack" / "b.bin");
  store_node node(db, logger);
  node.store->load_all(load_template(dir.path()));
  EXPECT_FALSE(fs::exists(dir.path() / "from" / "pack"));
  EXPECT_FALSE(fs::exists(to / "pack"));
  db_row row;
  EXPECT_FALSE(find_row(db, hex, row));
  EXPECT_EQ(node.store->take_left_reports().size(), 2u);
}

// A move to the torrent's own folder by another name (a trailing "/", a link of
// ours to it) leaves no old folder: a row naming one as such a move left it, the
// next start deletes nothing and the torrent seeds. And where a move left its old
// folder for real, a user's own file of the same name and size stays there.
TEST_F(SaveResume, AMovesOldFolderLosesOnlyTheTorrentsOwnBytes) {
  auto t = content("from", "moved.bin", 64 * 1024);
  const std::string hex = pelmo::engine::info_hash_hex(t.id);
  const fs::path from = dir.path() / "from";
  fs::create_directory_symlink(from, dir.path() / "link");
  {
    store_node node(db, logger);
    node.store->load_all(load_template(dir.path()));
    seed_locally(node, t, "from");
    node.store->note_move(t.id, from.string() + "/");
    node.ses->find_torrent(t.id).move_storage(from.string() + "/");
    ASSERT_TRUE(loopback::wait_until({node.pump()}, 20s, [&] {
      return node.delivered[int{lt::storage_moved_alert::alert_type}] == 1 &&
             node.store->outstanding() == 0;
    }));
    EXPECT_TRUE(column_of(db, hex, "LEFT_PATH").empty());
  }
  for (const std::string& spelled :
       {from.string() + "/", (dir.path() / "link").string(), from.string()}) {
    SCOPED_TRACE(spelled);
    exec_sql(db, "UPDATE TORRENTS SET LEFT_PATH = '" + spelled + "';");
    store_node node(db, logger);
    node.store->load_all(load_template(dir.path()));
    EXPECT_TRUE(fs::exists(from / "moved.bin"));
    EXPECT_TRUE(column_of(db, hex, "LEFT_PATH").empty());
    EXPECT_TRUE(node.store->take_left_reports().empty());
    ASSERT_TRUE(
        loopback::wait_until({node.pump()}, 20s, [&] { return node.status_of(t).is_seeding; }));
  }

  // A real old folder holding a user's file of the torrent's name and size.
  const fs::path old_place = dir.path() / "old";
  loopback::write_random_file(old_place / "moved.bin", 64 * 1024);
  exec_sql(db, "UPDATE TORRENTS SET LEFT_PATH = '" + old_place.string() + "';");
  store_node node(db, logger);
  node.store->load_all(load_template(dir.path()));
  EXPECT_TRUE(fs::exists(old_place / "moved.bin"));
  EXPECT_TRUE(column_of(db, hex, "LEFT_PATH").empty());
  EXPECT_TRUE(node.store->take_left_reports().empty());
}

// While the engine deletes the files of a torrent removed with them, an add of
// the same torrent is refused with an error that says why: it would find them
// half gone. Once the deletes are done it is added again.
TEST_F(SaveResume, AnAddWhileTheRemovalsDeletesRunIsRefused) {
  auto t = content("data", "again.bin", 64 * 1024);
  store_node node(db, logger);
  node.store->load_all(load_template(dir.path()));
  seed_locally(node, t, "data");
  // As the web API removes it; its deletes end only once the store hears of them.
  ASSERT_TRUE(remove_with_files(*node.store, *node.ses, node.ses->find_torrent(t.id), t.id));
  lt::error_code ec;
  EXPECT_FALSE(node.store->add_torrent(loopback::add_params(t, dir.path() / "data"), ec));
  EXPECT_EQ(ec, deletes_running_error());
  EXPECT_NE(ec.message().find("still being deleted"), std::string::npos);
  EXPECT_EQ(column_of(db, pelmo::engine::info_hash_hex(t.id), "DELETE_FILES"), "1");

  ASSERT_TRUE(loopback::wait_until({node.pump()}, 10s, [&] {
    return node.delivered[int{lt::torrent_deleted_alert::alert_type}] == 1;
  }));
  EXPECT_FALSE(fs::exists(dir.path() / "data" / "again.bin"));
  ec.clear();
  EXPECT_TRUE(node.store->add_torrent(loopback::add_params(t, dir.path() / "data"), ec))
      << ec.message();
}

// A crash during a move of the files: the restart finds them where they are, in
// the stored folder while the move had not finished, else in the move's target.
TEST_F(SaveResume, CrashDuringAMoveRestoresWhereTheFilesAre) {
  for (const bool finished : {false, true}) {
    SCOPED_TRACE(finished ? "finished" : "cut short");
    const std::string name = finished ? "finished.bin" : "cut.bin";
    auto t = content("from", name, 64 * 1024);
    const std::string case_db = dir.file(name + ".dat");
    {
      store_node node(case_db, logger);
      node.store->load_all(load_template(dir.path()));
      seed_locally(node, t, "from");
      node.store->note_move(t.id, (dir.path() / "to").string());
    }
    // What the engine's move leaves behind at the crash.
    fs::create_directories(dir.path() / "to");
    if (finished) {
      fs::rename(dir.path() / "from" / name, dir.path() / "to" / name);
    } else {
      fs::copy_file(dir.path() / "from" / name, dir.path() / "to" / name);
    }
    store_node node(case_db, logger);
    node.store->load_all(load_template(dir.path()));
    ASSERT_TRUE(
        loopback::wait_until({node.pump()}, 20s, [&] { return node.status_of(t).is_seeding; }));
    const auto expected = dir.path() / (finished ? "to" : "from");
    EXPECT_EQ(node.ses->find_torrent(t.id).status(lt::torrent_handle::query_save_path).save_path,
              expected.string());
    fs::remove_all(dir.path() / "from");
    fs::remove_all(dir.path() / "to");
  }
}

// A second move asked while the first runs is refused (the row keeps one move):
// the row names the first's target until the engine reports it done, a crash
// meanwhile restores the torrent where its files are, and once it has ended the
// second move is taken and stored like the first.
TEST_F(SaveResume, ASecondMoveWaitsForNoneAndIsRefusedWhileTheFirstRuns) {
  loopback::write_random_file(dir.path() / "from" / "pack" / "a.bin", 40000);
  loopback::write_random_file(dir.path() / "from" / "pack" / "b.bin", 30000);
  const loopback::test_torrent t =
      loopback::make_torrent(dir.path() / "from" / "pack", dir.path() / "pack.torrent");
  const std::string hex = pelmo::engine::info_hash_hex(t.id);
  const fs::path first = dir.path() / "first";
  const fs::path second = dir.path() / "second";
  const auto hold = std::make_shared<move_hold>();
  {
    store_node node(db, logger, {}, held_moves(hold));
    node.store->load_all(load_template(dir.path()));
    seed_locally(node, t, "from");
    EXPECT_FALSE(node.store->moving_elsewhere(t.id, second.string()));
    node.store->note_move(t.id, first.string());
    node.ses->find_torrent(t.id).move_storage(first.string());
    ASSERT_TRUE(loopback::wait_until({node.pump()}, 20s, [&] {
      std::lock_guard<std::mutex> l(hold->mutex);
      return !hold->waiting.empty();
    }));
    // The files are at the first target; the engine has not said so yet.
    EXPECT_TRUE(fs::exists(first / "pack" / "b.bin"));
    EXPECT_TRUE(node.store->moving_elsewhere(t.id, second.string()));
    EXPECT_TRUE(node.store->moving_elsewhere(t.id, (dir.path() / "from").string()));
    // The same target again is the same move.
    EXPECT_FALSE(node.store->moving_elsewhere(t.id, first.string()));
    EXPECT_FALSE(node.store->moving_elsewhere(t.id, first.string() + "/"));
    EXPECT_EQ(column_of(db, hex, "MOVE_PATH"), first.string());

    // A crash now: the row as it lies restores it where the files are.
    const std::string crashed = dir.file("crashed.dat");
    copy_store(db, crashed);
    {
      store_node restarted(crashed, logger);
      restarted.store->load_all(load_template(dir.path()));
      ASSERT_TRUE(loopback::wait_until({restarted.pump()}, 20s,
                                       [&] { return restarted.status_of(t).is_seeding; }));
      EXPECT_EQ(restarted.status_of(t).save_path, first.string());
      EXPECT_TRUE(column_of(crashed, hex, "MOVE_PATH").empty());
    }

    hold->release();
    ASSERT_TRUE(loopback::wait_until({node.pump()}, 20s, [&] {
      return node.delivered[int{lt::storage_moved_alert::alert_type}] == 1 &&
             node.store->outstanding() == 0;
    }));
    EXPECT_FALSE(node.store->moving_elsewhere(t.id, second.string()));
    EXPECT_TRUE(column_of(db, hex, "MOVE_PATH").empty());
    node.store->note_move(t.id, second.string());
    node.ses->find_torrent(t.id).move_storage(second.string());
    ASSERT_TRUE(loopback::wait_until({node.pump()}, 20s, [&] {
      return node.delivered[int{lt::storage_moved_alert::alert_type}] == 2 &&
             node.store->outstanding() == 0;
    }));
    EXPECT_FALSE(node.store->moving_elsewhere(t.id, first.string()));
    EXPECT_EQ(stored_params(db, t.id).save_path, second.string());
  }
  store_node node(db, logger);
  node.store->load_all(load_template(dir.path()));
  ASSERT_TRUE(
      loopback::wait_until({node.pump()}, 20s, [&] { return node.status_of(t).is_seeding; }));
  EXPECT_EQ(node.status_of(t).save_path, second.string());
  EXPECT_TRUE(node.store->take_left_reports().empty());
}

// A move to another disk cut short by a kill or a power cut, as the row and the
// two folders lie after it (the engine copies every file, then deletes the
// sources; before it is handed the move, each source got a hidden second name
// beside it, unless its disk takes no hard links, and those names go once the
// copies are synced): the next start puts the kept sources back, restores the
// torrent where more of its files are, has it checked there unless nothing was
// moved, keeps the files in the other folder and says where they are; the row
// then names no move, no kept name is left, and a later start tells nothing
// again.
TEST_F(SaveResume, AMoveCutShortIsSettledWhereMoreOfTheFilesAreAndTheRestIsTold) {
  struct cut_case {
    const char* name;
    std::vector<std::string> left_in_from;  // of a.bin, b.bin, c.bin
    std::vector<std::string> copied;        // whole at the target
    std::string half_copied;                // cut in the middle
    bool zeros = false;                     // the copies' data lost to a power cut
    std::vector<std::string> kept;          // sources with their second name still there
    bool in_target;
    int kept_told;  // files told as left in the other folder
    bool complete;
  };
  const std::vector<std::string> all{"a.bin", "b.bin", "c.bin"};
  const cut_case cases[] = {
      {"not begun", all, {}, "", false, {}, false, 0, true},
      {"copying", all, {"a.bin"}, "b.bin", false, {}, false, 2, true},
      {"copied", all, all, "", false, {}, false, 3, true},
      {"deleting the sources", {"c.bin"}, all, "", false, {}, true, 1, true},
      // A disk without hard links: the data of a.bin and b.bin is gone.
      {"power cut while deleting, nothing kept", {"c.bin"}, all, "", true, {}, true, 1, false},
      {"second names made, nothing copied", all, {}, "", false, all, false, 0, true},
      {"second names made, copying", all, {"a.bin"}, "b.bin", false, all, false, 2, true},
      {"power cut while deleting", {"c.bin"}, all, "", true, all, false, 3, true},
      {"power cut after the deletes", {}, all, "", true, all, false, 3, true},
      {"second names being deleted", {}, all, "", false, {"c.bin"}, true, 1, true},
  };
  for (const cut_case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = dir.path() / c.name;
    const fs::path from = root / "from";
    const fs::path to = root / "to";
    for (const std::string& file : all)
      loopback::write_random_file(from / "pack" / file, 48 * 1024);
    const loopback::test_torrent t = loopback::make_torrent(from / "pack", root / "pack.torrent");
    const std::string hex = pelmo::engine::info_hash_hex(t.id);
    const std::string case_db = (root / "resume.dat").string();
    {
      store_node node(case_db, logger);
      node.store->load_all(load_template(dir.path()));
      seed_locally(node, t, c.name + std::string("/from"));
      node.store->note_move(t.id, to.string());
    }
    // The folders as the cut left them.
    std::map<std::string, fs::path> kept_name;
    const lt::file_storage& files = t.info->files();
    for (const lt::file_index_t i : files.file_range())
      kept_name[fs::path(files.file_path(i)).filename().string()] =
          from / "pack" /
          ("." + pelmo::engine::info_hash_hex(pelmo::engine::storage_id(t.info->info_hashes())) +
           "." + std::to_string(static_cast<int>(i)) + ".kept");
    for (const std::string& file : c.kept)
      fs::create_hard_link(from / "pack" / file, kept_name[file]);
    fs::create_directories(to / "pack");
    for (const std::string& file : c.copied) {
      if (c.zeros)
        std::ofstream(to / "pack" / file, std::ios::binary) << std::string(48 * 1024, '\0');
      else
        fs::copy_file(from / "pack" / file, to / "pack" / file);
    }
    if (!c.half_copied.empty()) {
      std::ifstream in(from / "pack" / c.half_copied, std::ios::binary);
      std::string half(24 * 1024, '\0');
      in.read(half.data(), static_cast<std::streamsize>(half.size()));
      std::ofstream(to / "pack" / c.half_copied, std::ios::binary) << half;
    }
    for (const std::string& file : all)
      if (std::find(c.left_in_from.begin(), c.left_in_from.end(), file) == c.left_in_from.end())
        fs::remove(from / "pack" / file);
    // Every file of the torrent, as the start finds it or puts it back.
    std::map<fs::path, std::uintmax_t> before;
    for (const fs::path& folder : {from, to})
      for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file() && entry.path().extension() != ".kept")
          before[entry.path()] = entry.file_size();
    for (const std::string& file : c.kept) before[from / "pack" / file] = 48 * 1024;

    const fs::path restored = c.in_target ? to : from;
    const fs::path other = c.in_target ? from : to;
    {
      store_node node(case_db, logger);
      node.store->load_all(load_template(dir.path()));
      const std::vector<left_files_report> told = node.store->take_left_reports();
      if (c.kept_told == 0) {
        EXPECT_TRUE(told.empty());
      } else {
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].kept, c.kept_told);
        EXPECT_EQ(told[0].deleted, 0);
        EXPECT_EQ(told[0].folder, other.string());
        EXPECT_EQ(told[0].name, "pack");
        EXPECT_NE(told[0].why.find(to.string()), std::string::npos) << told[0].why;
      }
      // Settled: the row names the folder it was restored in and no move.
      EXPECT_TRUE(column_of(case_db, hex, "MOVE_PATH").empty());
      EXPECT_EQ(stored_params(case_db, t.id).save_path, restored.string());
      if (c.kept_told > 0) {
        EXPECT_TRUE(stored_params(case_db, t.id).have_pieces.none_set());
      }
      ASSERT_TRUE(loopback::wait_until({node.pump()}, 20s, [&] {
        const lt::torrent_status st = node.status_of(t);
        return st.state != lt::torrent_status::checking_files &&
               st.state != lt::torrent_status::checking_resume_data &&
               (st.is_seeding || node.delivered[int{lt::torrent_checked_alert::alert_type}] > 0);
      }));
      const lt::torrent_status st = node.status_of(t);
      EXPECT_EQ(st.save_path, restored.string());
      // Never complete over data it does not hold.
      EXPECT_EQ(st.is_seeding, c.complete);
      if (!c.complete) {
        EXPECT_LT(st.progress_ppm, 1000000);
      }
    }
    // Nothing of either folder was deleted, and no second name is left.
    for (const auto& [path, size] : before) {
      std::error_code ec;
      EXPECT_EQ(fs::file_size(path, ec), size) << path;
    }
    for (const auto& [file, path] : kept_name) EXPECT_FALSE(fs::exists(path)) << path;
    store_node node(case_db, logger);
    node.store->load_all(load_template(dir.path()));
    EXPECT_TRUE(node.store->take_left_reports().empty());
    ASSERT_TRUE(loopback::wait_until({node.pump()}, 20s, [&] {
      return node.delivered[int{lt::add_torrent_alert::alert_type}] == 1;
    }));
    EXPECT_EQ(node.status_of(t).save_path, restored.string());
  }
}

// A move onto a folder that already holds the torrent's files: the torrent takes
// those, its old copy stays and the store says where, once. Whether a crash came
// before the move was noted done, after (the row as a power cut leaves it, the
// files as they were), or none, the old copy stays and nothing is deleted.
TEST_F(SaveResume, AMoveOntoTheTorrentsFilesKeepsTheOldCopyAndSaysSo) {
  auto t = content("from", "both.bin", 64 * 1024);
  const std::string hex = pelmo::engine::info_hash_hex(t.id);
  const fs::path from = dir.path() / "from";
  const fs::path to = dir.path() / "to";
  fs::create_directories(to);
  fs::copy_file(from / "both.bin", to / "both.bin");
  const std::string before_move = dir.file("before.dat");
  {
    store_node node(db, logger);
    node.store->load_all(load_template(dir.path()));
    seed_locally(node, t, "from");
    node.store->note_move(t.id, to.string());
    copy_store(db, before_move);
    node.ses->find_torrent(t.id).move_storage(to.string(), lt::move_flags_t::dont_replace);
    ASSERT_TRUE(loopback::wait_until({node.pump()}, 20s, [&] {
      return node.delivered[int{lt::storage_moved_alert::alert_type}] == 1 &&
             node.store->outstanding() == 0;
    }));
    EXPECT_TRUE(fs::exists(from / "both.bin"));
    EXPECT_TRUE(column_of(db, hex, "LEFT_PATH").empty());
    EXPECT_EQ(stored_params(db, t.id).save_path, to.string());
    const std::vector<left_files_report> told = node.store->take_left_reports();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].kept, 1);
    EXPECT_EQ(told[0].folder, from.string());
    EXPECT_NE(told[0].why.find(to.string()), std::string::npos) << told[0].why;
    EXPECT_TRUE(node.store->take_left_reports().empty());
  }
  // A start after it, and one after a crash before the move was noted done.
  for (const std::string& rows : {db, before_move}) {
    SCOPED_TRACE(rows);
    store_node node(rows, logger);
    node.store->load_all(load_template(dir.path()));
    const std::vector<left_files_report> told = node.store->take_left_reports();
    for (const left_files_report& report : told) EXPECT_EQ(report.deleted, 0);
    ASSERT_TRUE(
        loopback::wait_until({node.pump()}, 20s, [&] { return node.status_of(t).is_seeding; }));
    EXPECT_TRUE(fs::exists(from / "both.bin"));
    EXPECT_TRUE(fs::exists(to / "both.bin"));
    if (rows == db) {
      EXPECT_TRUE(told.empty());
      EXPECT_EQ(node.status_of(t).save_path, to.string());
    } else {
      // Both folders whole: it stays where it was, and the other copy is told.
      ASSERT_EQ(told.size(), 1u);
      EXPECT_EQ(told[0].kept, 1);
      EXPECT_EQ(told[0].folder, to.string());
    }
  }
}

// A move to another disk through the program's disk I/O: one that fits leaves no
// second name and no folder behind in the old folder; one the disk has no room
// for keeps the torrent and its files where they were, leaves no second name,
// and tells the copies it left on that disk.
TEST_F(SaveResume, AMoveToAnotherDiskLeavesNoSecondNameAndAFailedOneTellsItsCopies) {
  PELMO_REQUIRE_MOUNTING();
  const struct {
    const char* what;
    bool fits;
  } cases[] = {{"a move that fits", true}, {"a move the disk has no room for", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path root = dir.path() / (c.fits ? "fits" : "full");
    const fs::path from = root / "from";
    const fs::path to = root / "disk" / "to";
    small_volume disk((root / "disk").string(), 128 * 1024);
    std::map<std::string, std::string> bytes;
    for (const char* file : {"a.bin", "b.bin", "c.bin"}) {
      loopback::write_random_file(from / "pack" / file, c.fits ? 16 * 1024 : 48 * 1024);
      std::ifstream in(from / "pack" / file, std::ios::binary);
      bytes[file].assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const loopback::test_torrent t = loopback::make_torrent(from / "pack", root / "pack.torrent");
    const std::string hex = pelmo::engine::info_hash_hex(t.id);
    const std::string case_db = (root / "resume.dat").string();
    store_node node(case_db, logger, {}, pelmo::engine::plain_file_disk_io_constructor());
    node.store->load_all(load_template(dir.path()));
    seed_locally(node, t, (c.fits ? "fits" : "full") + std::string("/from"));
    node.store->note_move(t.id, to.string());
    node.ses->find_torrent(t.id).move_storage(to.string(), lt::move_flags_t::dont_replace);
    const int ended = c.fits ? int{lt::storage_moved_alert::alert_type}
                             : int{lt::storage_moved_failed_alert::alert_type};
    ASSERT_TRUE(loopback::wait_until({node.pump()}, 20s, [&] {
      return node.delivered[ended] == 1 && column_of(case_db, hex, "MOVE_PATH").empty();
    }));
    const fs::path now = c.fits ? to : from;
    EXPECT_EQ(stored_params(case_db, t.id).save_path, now.string());
    for (const auto& [file, data] : bytes) {
      std::ifstream in(now / "pack" / file, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
                data)
          << file;
    }
    const std::vector<left_files_report> told = node.store->take_left_reports();
    EXPECT_FALSE(sink->contains("Could not")) << ::testing::PrintToString(sink->lines());
    if (c.fits) {
      EXPECT_TRUE(told.empty());
      // The old folder holds nothing of it, no second name and no folder of its own.
      for (const auto& entry : fs::recursive_directory_iterator(from))
        ADD_FAILURE() << entry.path();
    } else {
      for (const auto& entry : fs::recursive_directory_iterator(from))
        EXPECT_NE(entry.path().extension(), ".kept") << entry.path();
      int copies = 0;
      for (const char* file : {"a.bin", "b.bin", "c.bin"}) copies += fs::exists(to / "pack" / file);
      ASSERT_GT(copies, 0);
      ASSERT_EQ(told.size(), 1u);
      EXPECT_EQ(told[0].kept, copies);
      EXPECT_EQ(told[0].folder, to.string());
      EXPECT_EQ(told[0].name, "pack");
      EXPECT_NE(told[0].why.find("failed"), std::string::npos) << told[0].why;
      EXPECT_NE(told[0].why.find(from.string()), std::string::npos) << told[0].why;
    }
  }
}

// The move's target is written into the row as soon as the engine reports it done,
// before the torrent's next resume data.
TEST_F(SaveResume, FinishedMoveIsWrittenAtOnce) {
  auto t = content("from", "moved.bin", 64 * 1024);
  store_node node(db, logger);
  node.store->load_all(load_template(dir.path()));
  seed_locally(node, t, "from");
  const int saved = node.delivered[int{lt::save_resume_data_alert::alert_type}];
  node.store->note_move(t.id, (dir.path() / "to").string());
  node.ses->find_torrent(t.id).move_storage((dir.path() / "to").string());
  ASSERT_TRUE(loopback::wait_until({node.pump()}, 20s, [&] {
    return node.delivered[int{lt::storage_moved_alert::alert_type}] == 1;
  }));
  if (node.delivered[int{lt::save_resume_data_alert::alert_type}] == saved) {
    EXPECT_EQ(stored_params(db, t.id).save_path, (dir.path() / "to").string());
  }
  ASSERT_TRUE(loopback::wait_until({node.pump()}, 10s, [&] {
    return node.store->outstanding() == 0 &&
           node.delivered[int{lt::save_resume_data_alert::alert_type}] > saved;
  }));
  EXPECT_EQ(stored_params(db, t.id).save_path, (dir.path() / "to").string());
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT count(*) FROM TORRENTS WHERE MOVE_PATH IS NOT NULL;",
                               -1, &stmt, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(stmt, 0), 0);
  sqlite3_finalize(stmt);
  sqlite3_close(raw);
}

// What a crash can cost is bounded: a torrent that gained enough pieces is saved
// within seconds, modified torrents are asked for resume data once a minute, on
// top of the 15-minute rotation.
TEST_F(SaveResume, ProgressIsSavedWithinSecondsAndModifiedTorrentsEveryMinute) {
  using clock = std::chrono::steady_clock;
  const clock::time_point start = clock::now();
  std::atomic<std::int64_t> offset_s{0};
  auto t = content("seed", "progress.bin", 4 * mib);
  auto seeder = loopback::make_session();
  seeder->async_add_torrent(loopback::add_params(t, dir.path() / "seed"));
  ASSERT_TRUE(loopback::wait_until(*seeder, 20s, [&] {
    auto h = seeder->find_torrent(t.id);
    return h.is_valid() && h.status().is_seeding;
  }));

  store_node node(db, logger, [&] { return start + std::chrono::seconds(offset_s.load()); });
  node.store->load_all(load_template(dir.path()));
  lt::add_torrent_params p = loopback::add_params(t, dir.path() / "dl");
  lt::error_code ec;
  ASSERT_TRUE(node.store->add_torrent(p, ec));
  ASSERT_TRUE(loopback::wait_until({node.pump()}, 10s,
                                   [&] { return node.ses->find_torrent(t.id).is_valid(); }));
  lt::torrent_handle h = node.ses->find_torrent(t.id);
  // Slow enough to be still downloading at the minute: only a modified torrent is
  // asked then.
  h.set_download_limit(128 * 1024);
  loopback::connect(h, *seeder);
  const int worth_saving = save_resume::progress_worth_saving(t.info->num_pieces());
  ASSERT_TRUE(loopback::wait_until({{seeder.get(), {}}, node.pump()}, 60s, [&] {
    return h.status().num_pieces >= worth_saving && node.store->outstanding() == 0;
  }));
  const int have_now = h.status(lt::torrent_handle::query_pieces).num_pieces;
  ASSERT_GE(have_now, worth_saving);
  offset_s += save_resume::progress_check_interval.count();
  ASSERT_TRUE(loopback::wait_until({{seeder.get(), {}}, node.pump()}, 10s, [&] {
    return stored_params(db, t.id).have_pieces.count() >= have_now;
  }));
  EXPECT_TRUE(sink->contains("saving resume data of 1 progressing torrents"));
  EXPECT_FALSE(sink->contains("modified torrents"));

  const int have_at_minute = h.status(lt::torrent_handle::query_pieces).num_pieces;
  offset_s += 59 - save_resume::progress_check_interval.count();
  ASSERT_FALSE(loopback::wait_until({{seeder.get(), {}}, node.pump()}, 300ms,
                                    [&] { return sink->contains("modified torrents"); }));
  offset_s += 1;
  ASSERT_TRUE(loopback::wait_until({{seeder.get(), {}}, node.pump()}, 10s, [&] {
    return stored_params(db, t.id).have_pieces.count() >= have_at_minute &&
           sink->contains("saving resume data of 1 modified torrents");
  }));
}

// With every torrent stopped no statistics come; the state updates the host asks
// for about once a second still bring the minute's request to modified torrents,
// so a change to a stopped torrent is not kept only until a graceful stop.
TEST_F(SaveResume, ChangeToAStoppedTorrentIsSavedWhenNoneRuns) {
  using clock = std::chrono::steady_clock;
  const clock::time_point start = clock::now();
  std::atomic<std::int64_t> offset_s{0};
  auto t = content("data", "stopped.bin", 64 * 1024);
  store_node node(db, logger, [&] { return start + std::chrono::seconds(offset_s.load()); });
  node.store->load_all(load_template(dir.path()));
  seed_locally(node, t, "data");
  lt::torrent_handle h = node.ses->find_torrent(t.id);
  h.unset_flags(lt::torrent_flags::auto_managed);
  h.pause();
  ASSERT_TRUE(loopback::wait_until({node.pump()}, 10s, [&] {
    return (stored_params(db, t.id).flags & lt::torrent_flags::paused) &&
           node.store->outstanding() == 0;
  }));

  // The last ticks of the stopped torrent's counters are withheld: no statistics
  // drive the store from here on.
  int state_updates = 0;
  const loopback::pumped_session without_statistics{
      node.ses.get(), [&](const std::vector<lt::alert*>& alerts) {
        std::vector<lt::alert*> kept;
        for (lt::alert* a : alerts) {
          if (a->type() == pelmo::engine::alert_numbers::stats) continue;
          state_updates += a->type() == lt::state_update_alert::alert_type;
          kept.push_back(a);
        }
        node.dispatcher->deliver(kept);
      }};
  h.set_upload_limit(100'000);
  offset_s += save_resume::default_modified_interval.count();
  node.ses->post_torrent_updates();
  EXPECT_TRUE(loopback::wait_until({without_statistics}, 10s, [&] {
    return stored_params(db, t.id).upload_limit == 100'000 && node.store->outstanding() == 0;
  }));
  EXPECT_EQ(state_updates, 1);
  EXPECT_TRUE(sink->contains("saving resume data of 1 modified torrents"));
}

// A damaged "resume.dat" is kept aside, never overwritten, and the store starts on
// a fresh one that works.
TEST_F(SaveResume, DamagedDatabaseIsMovedAsideAndAFreshOneUsed) {
  auto t = content("data", "fresh.bin", 64 * 1024);
  const auto write_bytes = [](const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  };
  const auto make_db = [&](const std::string& path, const std::string& sql) {
    fs::remove(path);
    exec_sql(path, sql);
  };
  // A database of many rows cut in the middle.
  const auto truncated = [&](const std::string& path) {
    fs::remove(path);
    std::string sql =
        "CREATE TABLE TORRENTS(INFOHASH STRING PRIMARY KEY NOT NULL,RESUME BLOB NOT NULL);BEGIN;";
    for (int i = 0; i < 100; ++i)
      sql += "INSERT INTO TORRENTS VALUES('" + std::to_string(1000 + i) + "', randomblob(2000));";
    exec_sql(path, sql + "COMMIT;");
    fs::resize_file(path, fs::file_size(path) / 2 + 100);
  };
  struct {
    const char* name;
    std::function<void(const std::string&)> damage;
    std::string logged;
  } cases[] = {
      {"garbage",
       [&](const std::string& path) { write_bytes(path, std::string(4096, 'x') + "garbage"); },
       "file is not a database"},
      {"truncated", truncated, ""},
      {"wrong schema", [&](const std::string& path) { make_db(path, "CREATE TABLE OTHER(A);"); },
       "no TORRENTS table"},
      {"missing column",
       [&](const std::string& path) {
         make_db(path, "CREATE TABLE TORRENTS(INFOHASH STRING PRIMARY KEY, DATA BLOB);");
       },
       "no TORRENTS table"},
      {"empty", [&](const std::string& path) { write_bytes(path, ""); }, "0 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(std::string(c.name) + ".dat");
    for (int round = 1; round <= 2; ++round) {
      c.damage(path);
      const std::vector<char> damaged = file_bytes(path);
      sink->clear();
      store_node node(path, logger);
      const std::string aside =
          path + ".damaged" + (round > 1 ? "." + std::to_string(round) : std::string());
      EXPECT_EQ(node.store->moved_aside(), aside);
      EXPECT_TRUE(sink->contains("[error] resume file [" + path + "] is damaged ("));
      EXPECT_TRUE(sink->contains(c.logged)) << c.logged;
      EXPECT_TRUE(sink->contains("moved it to [" + aside + "]"));
      EXPECT_EQ(file_bytes(aside), damaged);
      if (round == 2) {
        EXPECT_TRUE(fs::exists(path + ".damaged"));
      }
      node.store->load_all(load_template(dir.path()));
      EXPECT_EQ(node.load_status().first, load_state::loaded);
      lt::error_code ec;
      ASSERT_TRUE(node.store->add_torrent(loopback::add_params(t, dir.path() / "data"), ec));
      EXPECT_EQ(read_rows(path).size(), 1u);
    }
  }

  // A sound file of the first schema (no SAVE_PATH yet) is kept and extended.
  const std::string old = dir.file("old.dat");
  exec_sql(old,
           "CREATE TABLE TORRENTS(INFOHASH STRING PRIMARY KEY NOT NULL,RESUME BLOB NOT NULL);"
           "INSERT INTO TORRENTS VALUES('" +
               std::string(40, 'a') + "','kept');");
  sink->clear();
  store_node node(old, logger);
  EXPECT_EQ(node.store->moved_aside(), "");
  EXPECT_FALSE(sink->contains("damaged"));
  ASSERT_EQ(read_rows(old).size(), 1u);
  EXPECT_EQ(read_rows(old).front().save_path_type, SQLITE_NULL);
}

}  // namespace

}  // namespace pelmo::storage
