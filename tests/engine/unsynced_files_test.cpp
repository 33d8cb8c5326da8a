// A sync takes to the disk every write taken before it began, whatever order the
// writes end in, and keeps listed what was written or moved while it ran.
#include "engine/unsynced_files.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace pelmo::engine {

namespace {

using namespace std::chrono_literals;

const lt::info_hash_t torrent_ids(lt::sha1_hash("0123456789abcdefghij"));
const lt::file_index_t first_file(0);

// A list whose syncs are recorded and run `during` first; a write not done is
// waited for 50 ms.
struct recorded_list {
  std::vector<std::string> calls;
  std::function<void()> during;
  unsynced_files files{[this](const std::string& path, bool folder) {
                         calls.push_back((folder ? "folder " : "") + path);
                         if (during) std::exchange(during, nullptr)();
                         return 0;
                       },
                       50ms};

  unsynced_files::write_ticket write(const std::string& path) {
    return files.writing(torrent_ids.v1, first_file, first_file,
                         [&](lt::file_index_t) { return path; });
  }
  // The sync's error, 0 when it succeeded.
  int sync() {
    std::string failed;
    int error = 0;
    if (files.sync(torrent_ids, failed, error)) return 0;
    EXPECT_EQ(failed, "t/a.bin");
    return error;
  }
};

TEST(UnsyncedFiles, ASyncWaitsForEveryWriteTakenBeforeIt) {
  recorded_list r;
  const auto first = r.write("t/a.bin");
  const auto second = r.write("t/a.bin");
  // The later write ends first: the earlier one's bytes may still be in memory.
  r.files.done(second);
  EXPECT_EQ(r.sync(), EAGAIN);
  EXPECT_TRUE(r.calls.empty());
  EXPECT_TRUE(r.files.pending(torrent_ids));

  r.files.done(first);
  EXPECT_EQ(r.sync(), 0);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"t/a.bin", "folder t"}));
  EXPECT_FALSE(r.files.pending(torrent_ids));
}

TEST(UnsyncedFiles, AFileWrittenOrMovedWhileItIsSyncedStaysListed) {
  struct change {
    const char* name;
    std::function<void(recorded_list&)> during;
    std::vector<std::string> next_sync;
  };
  const std::vector<change> changes = {
      {"written", [](recorded_list& r) { r.files.done(r.write("t/a.bin")); }, {"t/a.bin"}},
      {"moved",
       [](recorded_list& r) { r.files.relocate(torrent_ids.v1, first_file, "u/a.bin"); },
       {"u/a.bin", "folder u"}},
  };
  for (const change& c : changes) {
    SCOPED_TRACE(c.name);
    recorded_list r;
    r.files.done(r.write("t/a.bin"));
    r.during = [&] { c.during(r); };
    EXPECT_EQ(r.sync(), 0);
    EXPECT_TRUE(r.files.pending(torrent_ids));

    r.calls.clear();
    EXPECT_EQ(r.sync(), 0);
    EXPECT_EQ(r.calls, c.next_sync);
    EXPECT_FALSE(r.files.pending(torrent_ids));
  }
}

TEST(UnsyncedFiles, AWriteOfAForgottenTorrentEndsNoWriteOfItsNextList) {
  recorded_list r;
  const auto before = r.write("t/a.bin");
  r.files.forget(torrent_ids);
  EXPECT_FALSE(r.files.pending(torrent_ids));
  const auto after = r.write("t/a.bin");
  r.files.done(before);
  EXPECT_EQ(r.sync(), EAGAIN);

  r.files.done(after);
  EXPECT_EQ(r.sync(), 0);
  EXPECT_FALSE(r.files.pending(torrent_ids));
}

}  // namespace

}  // namespace pelmo::engine
