// What a start or a failed move does with the second names a move gave its
// sources, for each way the file's own name may be found, on real files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <libtorrent/file_storage.hpp>
#include <libtorrent/sha1_hash.hpp>

#include "engine/kept_sources.hpp"
#include "engine/torrent_id.hpp"
#include "tests/support/temp_folder.hpp"

namespace pelmo::engine {

namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes.
std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(KeptSources, AKeptNameIsPutBackOrDroppedByWhatStandsAtItsFilesName) {
  // What stands at the file's own name when put_back_kept runs.
  enum class found { missing, same_inode, other_copy, folder };
  const struct {
    const char* what;
    found at_name;
    bool kept_wins;
    const char* data_after;  // at the file's name; "" for none
    // How many kept names put_back_kept is expected to move back to the file's name.
    int restored;
    int dropped;
    bool kept_left;
  } cases[] = {
      {"its file deleted", found::missing, false, "kept", 1, 0, false},
      {"its file deleted, the move running", found::missing, true, "kept", 1, 0, false},
      {"beside its own file", found::same_inode, true, "kept", 0, 1, false},
      {"beside a copy made back, the move running", found::other_copy, true, "kept", 1, 0, false},
      {"beside a copy made back, the failure stored", found::other_copy, false, "copy", 0, 1,
       false},
      {"a folder at its file's name", found::folder, true, "", 0, 0, true},
  };
  loopback::temp_folder dir;
  lt::file_storage files;
  files.add_file("t/a.bin", 4);
  lt::sha1_hash id;
  // The same 40 hex characters name the kept file below, so it belongs to this id.
  ASSERT_TRUE(parse_info_hash_hex(std::string(40, 'a'), id));
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case runs in its own numbered subfolder of one temp folder, so earlier cases leave
    // nothing behind where a later one looks.
    const fs::path base = dir.path() / std::to_string(n++);
    const fs::path file = base / "t" / "a.bin";
    const fs::path kept = base / "t" / ("." + std::string(40, 'a') + ".0.kept");
    fs::create_directories(base / "t");
    std::ofstream(kept) << "kept";
    // A hard link makes the file's name and the kept name the same inode.
    if (c.at_name == found::same_inode) fs::create_hard_link(kept, file);
    if (c.at_name == found::other_copy) std::ofstream(file) << "copy";
    if (c.at_name == found::folder) fs::create_directories(file);
    const put_back back = put_back_kept(files, base.string(), id, c.kept_wins);
    EXPECT_EQ(back.restored, c.restored);
    EXPECT_EQ(back.dropped, c.dropped);
    // In these cases an error is reported exactly when the kept file is left in place.
    EXPECT_EQ(back.error != 0, c.kept_left);
    EXPECT_EQ(fs::exists(kept), c.kept_left);
    // An empty data_after skips the content check, as in the folder case where nothing readable
    // stands at the name.
    if (*c.data_after != '\0') {
      EXPECT_EQ(read_text(file), c.data_after);
    }
  }
}

}  // namespace pelmo::engine
