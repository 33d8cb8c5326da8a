// The kept walks ask their verdicts outside their lock, on real folders: while one
// thread's verdict waits (a network directory, say), other threads keep and find
// ways, and a way kept anew meanwhile outlives the old one's change.
#include "engine/kept_walks.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "session/entry_trust.hpp"
#include "session/path_walk.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/wait_scale.hpp"

namespace pelmo::engine {

namespace {

namespace fs = std::filesystem;

// The entries a walk of `path` goes through.
std::vector<session::passed_entry> way_to(const std::string& path) {
  std::vector<session::passed_entry> passed;
  const session::walk_result walked = session::walk_path(
      path, [](const session::walk_entry&) { return session::walk_verdict::go_on; }, AT_FDCWD, ".",
      &passed);
  EXPECT_TRUE(walked.valid()) << path;
  return passed;
}

// A verdict that says "nobody else writes it", but once armed, says "others do"
// only after it is let go.
struct held_verdict {
  std::mutex mutex;
  std::condition_variable let_go;
  bool armed = false;     // guarded by mutex
  bool entered = false;   // guarded by mutex
  bool released = false;  // guarded by mutex

  bool ask() {
    std::unique_lock<std::mutex> lock(mutex);
    if (!armed) return false;
    armed = false;
    entered = true;
    let_go.wait(lock, [this] { return released; });
    return true;
  }
  bool was_entered() {
    const std::lock_guard<std::mutex> lock(mutex);
    return entered;
  }
  void release() {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      released = true;
    }
    let_go.notify_all();
  }
};

TEST(KeptWalks, AVerdictWaitsOutsideTheLockAndAWayKeptMeanwhileStays) {
  loopback::temp_folder dir;
  // A group may write it: its verdict hangs on who the group holds.
  const std::string shared = dir.file("shared");
  const std::string other = dir.file("other");
  fs::create_directory(shared);
  fs::create_directory(other);
  ASSERT_EQ(::chmod(shared.c_str(), 0770), 0);
  held_verdict verdict;
  kept_walks walks([&verdict](const session::passed_entry&) { return verdict.ask(); });
  const uid_t us = session::our_uid();
  walks.keep(us, shared, way_to(shared));
  ASSERT_TRUE(walks.find(us, shared).valid());

  {
    const std::lock_guard<std::mutex> lock(verdict.mutex);
    verdict.armed = true;
  }
  std::future<bool> held =
      std::async(std::launch::async, [&] { return walks.find(us, shared).valid(); });
  ASSERT_TRUE(loopback::eventually([&] { return verdict.was_entered(); }));
  // While that verdict waits, the table serves: the same way kept anew, another
  // found.
  std::future<bool> beside = std::async(std::launch::async, [&] {
    walks.keep(us, shared, way_to(shared));
    walks.keep(us, other, way_to(other));
    return walks.find(us, other).valid();
  });
  const bool served =
      beside.wait_for(std::chrono::seconds(20) * loopback::wait_scale) == std::future_status::ready;
  verdict.release();
  EXPECT_TRUE(served) << "the table waited for a verdict";
  EXPECT_TRUE(beside.get());
  // The held find saw the old way's verdict change; the way kept meanwhile stays.
  EXPECT_FALSE(held.get());
  EXPECT_TRUE(walks.find(us, shared).valid());
}

}  // namespace

}  // namespace pelmo::engine
