#pragma once
// What another program may leave where this one keeps a file of its own, for the
// tests that such an entry is set aside and never read: a named pipe (a read would
// wait for ever), a link to a file elsewhere and, when the test runs as root, a
// copy of that file owned by another user (nobody). `said` is how the program's
// log names each. Any thread.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace loopback {

struct planted_entry {
  const char* name;
  std::function<void(const std::string& at)> plant;
  const char* said;
};

// The entries to plant; the link points at `link_target`, which the other user's
// file is a copy of.
inline std::vector<planted_entry> planted_entries(const std::string& link_target) {
  std::vector<planted_entry> entries = {
      {"named pipe", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       "a named pipe"},
      {"link to a file elsewhere",
       [link_target](const std::string& at) { std::filesystem::create_symlink(link_target, at); },
       "a symbolic link"},
  };
  // Only root gives a file away.
  if (::geteuid() == 0) {
    entries.push_back({"file of another user",
                       [link_target](const std::string& at) {
                         std::filesystem::copy_file(link_target, at);
                         const passwd* nobody = ::getpwnam("nobody");
                         ASSERT_NE(nobody, nullptr);
                         ASSERT_EQ(::chown(at.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
                       },
                       "a file of another user"});
  }
  return entries;
}

}  // namespace loopback
