// A damaged data file is kept beside itself under the first free ".damaged" name,
// never over a copy kept before; what cannot be moved stays where it was.
#include "session/damaged_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/file_mode.hpp"
#include "tests/support/temp_folder.hpp"

namespace pelmo::session {

namespace {

namespace fs = std::filesystem;
using loopback::text_of;

void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(DamagedFile, MovesAsideUnderTheFirstFreeNameAndKeepsEarlierCopies) {
  struct row {
    std::vector<std::string> kept_before;  // names beside the file already taken
    std::string expected;                  // the name it is moved to
  };
  const row rows[] = {
      {{}, "data.db.damaged"},
      {{"data.db.damaged"}, "data.db.damaged.2"},
      {{"data.db.damaged", "data.db.damaged.2"}, "data.db.damaged.3"},
      // A gap is filled: the first free name, whatever came later.
      {{"data.db.damaged", "data.db.damaged.3"}, "data.db.damaged.2"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.expected);
    loopback::temp_folder root{"pelmo-damaged"};
    for (const std::string& name : r.kept_before) write_text(root.file(name), "earlier " + name);
    write_text(root.file("data.db"), "damaged");
    std::error_code ec;
    EXPECT_EQ(move_damaged_file_aside(root.file("data.db"), ec), root.file(r.expected));
    EXPECT_FALSE(ec);
    EXPECT_FALSE(fs::exists(root.file("data.db")));
    EXPECT_EQ(text_of(root.file(r.expected)), "damaged");
    for (const std::string& name : r.kept_before)
      EXPECT_EQ(text_of(root.file(name)), "earlier " + name);
  }
}

TEST(DamagedFile, AMissingFileIsAnErrorAndNothingMoves) {
  loopback::temp_folder root{"pelmo-damaged"};
  std::error_code ec;
  EXPECT_EQ(move_damaged_file_aside(root.file("gone.db"), ec), "");
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  EXPECT_TRUE(fs::is_empty(root.path()));
}

TEST(DamagedFile, RenameNoReplaceRefusesATakenName) {
  loopback::temp_folder root{"pelmo-damaged"};
  write_text(root.file("from"), "from");
  write_text(root.file("to"), "to");
  std::error_code ec;
  EXPECT_FALSE(rename_no_replace(root.file("from"), root.file("to"), ec));
  EXPECT_EQ(ec, std::errc::file_exists);
  EXPECT_EQ(text_of(root.file("to")), "to");
  EXPECT_TRUE(rename_no_replace(root.file("from"), root.file("free"), ec));
  EXPECT_FALSE(ec);
  EXPECT_EQ(text_of(root.file("free")), "from");
}

}  // namespace

}  // namespace pelmo::session
