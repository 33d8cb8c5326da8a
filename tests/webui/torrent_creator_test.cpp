// The walk of the files of a new torrent: a folder reached by two links is walked
// by both, while a folder leading back into one that holds it, a walk past its
// bounds and a walk told to stop are refused with their reason.
#include "webui/torrent_creator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_folder.hpp"

namespace pelmo::webui {

namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path.string()) << "data";
}

pelmo::session::walk_limits bounded(std::size_t entries, std::size_t depth) {
  pelmo::session::walk_limits limits;
  limits.max_entries = entries;
  limits.max_depth = depth;
  return limits;
}

TEST(CollectTorrentFiles, WalksEachWayToAFolderAndRefusesWhatNeverEnds) {
  const loopback::temp_folder root;
  const fs::path top = root.path();
  // Two links to one folder beside the shared one: no loop.
  write_file(top / "common" / "inner" / "x.bin");
  write_file(top / "twice" / "own.bin");
  fs::create_directory_symlink("../common", top / "twice" / "a");
  fs::create_directory_symlink(top / "common", top / "twice" / "b");
  // A link from a folder reached by a link back up to the shared one.
  write_file(top / "target" / "t.bin");
  fs::create_directory_symlink(top / "round", top / "target" / "home");
  write_file(top / "round" / "r.bin");
  fs::create_directory_symlink(top / "target", top / "round" / "away");
  // Three folders deep; five files.
  write_file(top / "deep" / "1" / "2" / "3" / "d.bin");
  for (const char* name : {"a", "b", "c", "d", "e"}) write_file(top / "wide" / name);

  std::atomic<bool> stopped{true};
  const struct {
    const char* name;
    fs::path source;
    pelmo::session::walk_limits limits;
    const std::atomic<bool>* stop;
    std::vector<std::string> files;  // sorted; empty: refused
    std::string refusal;             // the start of the answer's message
  } cases[] = {
      {"two links to one folder",
       top / "twice",
       {},
       nullptr,
       {"twice/a/inner/x.bin", "twice/b/inner/x.bin", "twice/own.bin"},
       ""},
      {"a link back up",
       top / "round",
       {},
       nullptr,
       {},
       "The files to share never end: [" + (top / "round" / "away" / "home").string() +
           "] leads back into [" + (top / "round").string() + "], which holds it"},
      {"as deep as allowed", top / "deep", bounded(100, 3), nullptr, {"deep/1/2/3/d.bin"}, ""},
      {"deeper than allowed",
       top / "deep",
       bounded(100, 2),
       nullptr,
       {},
       "The files to share lie more than 2 folders deep"},
      {"as many entries as allowed",
       top / "wide",
       bounded(5, 64),
       nullptr,
       {"wide/a", "wide/b", "wide/c", "wide/d", "wide/e"},
       ""},
      {"more entries than allowed",
       top / "wide",
       bounded(4, 64),
       nullptr,
       {},
       "The files to share hold more than 4 entries"},
      {"told to stop", top / "wide", {}, &stopped, {}, "The program is stopping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const lt::file_storage files = collect_torrent_files(c.source.string(), c.limits, c.stop);
      std::vector<std::string> paths;
      for (const lt::file_index_t i : files.file_range()) paths.push_back(files.file_path(i));
      std::sort(paths.begin(), paths.end());
      EXPECT_EQ(paths, c.files);
      EXPECT_EQ(c.refusal, "");
    } catch (const torrent_source_error& e) {
      EXPECT_EQ(std::string(e.what()), c.refusal);
      EXPECT_TRUE(c.files.empty());
    }
  }
}

}  // namespace

}  // namespace pelmo::webui
