#pragma once
// What another program may leave where this one keeps a file of its own, for the
// tests that such an entry is set aside and never read: a named pipe (a read would
// wait for ever) and a link to a file elsewhere. `said` is how the program's log
// names each. Any thread.
#include <sys/stat.h>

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

// The entries to plant; the link points at `link_target`.
inline std::vector<planted_entry> planted_entries(const std::string& link_target) {
  return {
      {"named pipe", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       "a named pipe"},
      {"link to a file elsewhere",
       [link_target](const std::string& at) { std::filesystem::create_symlink(link_target, at); },
       "a symbolic link"},
  };
}

}  // namespace loopback
