/*
 * Tests that open_own_regular_file and load_file accept only a regular file the caller owns,
 * opened by its own name and not through a link, and refuse the other kinds of entry tried here
 * with a not_own_file error code. A missing name gives the plain ENOENT error instead. One table
 * of real entries drives both calls with the same expected error, and a second test pins the
 * message text of each not_own_file value.
 */
#include "session/own_regular_file.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "session/file_helpers.hpp"
#include "tests/support/temp_folder.hpp"

namespace pelmo::session {

namespace {

namespace fs = std::filesystem;

void write_text(const std::string& path, const std::string& text) {
  // Binary mode keeps the bytes unchanged; the stream closes when the function returns, so the
  // file is complete before any case reads it.
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A file another user owns: made and given away when we may, else one of root's.
std::string file_of_another_user(const loopback::temp_folder& dir) {
  // Only root can give a file away with chown, so any other user gets a file owned by root.
  if (::geteuid() != 0) return "/etc/passwd";
  const std::string path = dir.file("theirs");
  write_text(path, "x");
  // Hands the file to uid and gid 65534, which is not root's 0; EXPECT rather than ASSERT because
  // gtest's ASSERT macros only work in functions returning void.
  EXPECT_EQ(::chown(path.c_str(), 65534, 65534), 0) << std::strerror(errno);
  return path;
}

// Each name holds what a case puts there; only our regular file is read, and no
// case waits.
TEST(OwnRegularFile, OnlyARegularFileOfOursIsOpened) {
  loopback::temp_folder dir("pelmo-own-file");
  const std::string ours = dir.file("ours");
  write_text(ours, "hello");
  const std::string socket_path = dir.file("socket");
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path is a fixed-size array and strcpy also copies the terminating NUL, hence the strict
  // less-than.
  ASSERT_LT(socket_path.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, socket_path.c_str());
  // Binding creates the socket entry at socket_path; the descriptor stays open until the end of
  // the test.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Opening a named pipe for reading blocks until a writer appears, so this case finishes only if
  // the code refuses the pipe without opening it that way.
  ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
  fs::create_symlink(ours, dir.file("link"));
  // The link's target is a pipe, yet the expected error is link, so the link is reported before
  // anything about what it points to.
  fs::create_symlink(dir.file("pipe"), dir.file("link-to-pipe"));
  fs::create_directory(dir.file("folder"));

  struct open_case {
    std::string name;
    std::string path;
    load_file_result loaded;
    std::error_code error;
  };
  const open_case cases[] = {
      {"our file", ours, load_file_result::ok, {}},
      {"missing", dir.file("none"), load_file_result::open_failed,
       std::error_code(ENOENT, std::generic_category())},
      {"link to our file", dir.file("link"), load_file_result::not_own_file, not_own_file::link},
      {"link to a pipe", dir.file("link-to-pipe"), load_file_result::not_own_file,
       not_own_file::link},
      {"named pipe", dir.file("pipe"), load_file_result::not_own_file, not_own_file::pipe},
      {"socket", socket_path, load_file_result::not_own_file, not_own_file::socket},
      {"device", "/dev/null", load_file_result::not_own_file, not_own_file::device},
      {"folder", dir.file("folder"), load_file_result::not_own_file, not_own_file::folder},
      {"another user's file", file_of_another_user(dir), load_file_result::not_own_file,
       not_own_file::other_owner},
  };
  for (const open_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    const owned_fd fd = open_own_regular_file(c.path, ec);
    // A default error_code converts to false, so only the "our file" row expects a valid
    // descriptor.
    EXPECT_EQ(fd.valid(), !c.error);
    EXPECT_EQ(ec, c.error) << ec.message();
    // The missing row also fails, but with ENOENT, which is_not_own_file must not count as a
    // refusal.
    EXPECT_EQ(is_not_own_file(ec), c.loaded == load_file_result::not_own_file);

    // Filled with "abc" beforehand so the ok case shows load_file replaces the contents rather
    // than appending to them.
    std::vector<char> bytes{'a', 'b', 'c'};
    EXPECT_EQ(load_file(c.path, bytes, ec, 100), c.loaded);
    // load_file reports the same error code as open_own_regular_file for every row.
    EXPECT_EQ(ec, c.error);
    if (c.loaded == load_file_result::ok) {
      EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "hello");
    }
  }
  ::close(sock);
}

TEST(OwnRegularFile, MessagesSayWhatStoodThere) {
  const std::pair<not_own_file, const char*> cases[] = {
      {not_own_file::link, "a symbolic link"},
      {not_own_file::pipe, "a named pipe"},
      {not_own_file::socket, "a socket"},
      {not_own_file::device, "a device"},
      {not_own_file::folder, "a folder"},
      {not_own_file::other_owner, "a file of another user"},
  };
  // make_error_code puts each value in its category, whose message() gives the text checked here.
  for (const auto& [e, text] : cases) EXPECT_EQ(make_error_code(e).message(), text);
}

}  // namespace

}  // namespace pelmo::session
