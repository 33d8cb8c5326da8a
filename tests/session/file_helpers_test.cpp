/*
 * Tests load_file and write_file on real files in a temporary folder. For load_file it covers a
 * file at its size limit, one byte over it, an empty file and a missing file, checking the result,
 * the buffer's size and the error code each leaves. It also pins the result's numeric values. For
 * write_file it covers a full write read back, an open failure and a device that takes no bytes.
 */
#include "session/file_helpers.hpp"

#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/loopback_swarm.hpp"

namespace pelmo::session {

namespace {

struct load_case {
  const char* name;
  int file_size;  // -1: no file
  int limit;
  load_file_result result;
  std::size_t buffer_size;  // the buffer starts with 3 bytes
  int error;                // errno in the generic category, 0: clear
};

TEST(load_file, ReadsFilesUpToTheLimit) {
  const load_case cases[] = {
      {"exactly the limit", 10, 10, load_file_result::ok, 10, 0},
      {"one byte over the limit", 11, 10, load_file_result::too_large, 3, 0},
      {"empty file", 0, 10, load_file_result::ok, 0, 0},
      {"missing file", -1, 10, load_file_result::open_failed, 3, ENOENT},
  };
  loopback::temp_folder dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    // A file_size of -1 writes no file, so the load meets ENOENT.
    if (c.file_size >= 0) std::ofstream(path, std::ios::binary) << std::string(c.file_size, 'x');
    std::vector<char> buffer(3, 'b');
    // The error starts set, so a case expecting 0 shows that load_file clears it, even on
    // too_large.
    std::error_code ec = std::make_error_code(std::errc::io_error);
    EXPECT_EQ(load_file(path, buffer, ec, c.limit), c.result);
    // An 11-byte file with limit 10 gives too_large, and the 3-byte 'b' buffer keeps its size; the
    // missing file also leaves 3.
    EXPECT_EQ(buffer.size(), c.buffer_size);
    if (c.error == 0) {
      EXPECT_FALSE(ec) << ec.message();
    } else {
      EXPECT_EQ(ec, std::error_code(c.error, std::generic_category()));
    }
  }
  // The numbers callers have always seen.
  EXPECT_EQ(static_cast<int>(load_file_result::ok), 0);
  EXPECT_EQ(static_cast<int>(load_file_result::open_failed), -1);
  EXPECT_EQ(static_cast<int>(load_file_result::too_large), -2);
  EXPECT_EQ(static_cast<int>(load_file_result::short_read), -3);
}

TEST(write_file, WritesTheWholeBufferOrSaysWhatFailed) {
  loopback::temp_folder dir;
  const std::vector<char> bytes{'d', '1', ':', 'e'};
  const std::string path = dir.file("state.dat");
  EXPECT_EQ(write_file(path, bytes), write_file_result::ok);
  std::vector<char> back;
  std::error_code ec;
  ASSERT_EQ(load_file(path, back, ec, 100), load_file_result::ok);
  EXPECT_EQ(back, bytes);
  // The folder "missing" does not exist, so the open fails.
  EXPECT_EQ(write_file(dir.file("missing/state.dat"), bytes), write_file_result::open_failed);
  // A device that takes no byte: the data never reaches it.
  EXPECT_EQ(write_file("/dev/full", bytes), write_file_result::short_write);
}

}  // namespace

}  // namespace pelmo::session
