/*
 * Tests registering the program as handler for .torrent files and magnet links: registry keys
 * under the current user, plus on the desktop an application entry and one xdg-mime "default"
 * call. The fixture points target.run_tool at a recorder, so desktop tool calls are only collected
 * in tool_calls. It also offers set and remove_key, which damage one registry location at a time.
 * Each test moves between check_associations and register_associations: a failing check turns true
 * after a repair. The four validators each look at one location, so one damaged location shows as
 * exactly one failing validator.
 */
#include "platform/associations.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <sys/stat.h>

#include "platform/association_validators.hpp"
#include "platform/linux_platform.hpp"
#include "tests/platform/platform_sandbox.hpp"

namespace pelmo::platform {

namespace {

namespace fs = std::filesystem;
using registry::root;

// Every expected value derives from this path: the open command, the icon value "exe,0" and the
// desktop entry's Exec line.
const char* const exe = "/opt/pelmo/bin/pelmo";
// The exact open command expected under Torrent File; a copy that differs only in letter case
// counts as broken (see the break cases).
const char* const command = "/opt/pelmo/bin/pelmo \"%1\" /SHELLASSOC";
// Key paths relative to the current-user root; set and remove_key always open them under
// root::current_user.
const char* const dot_torrent = "Software\\Classes\\.torrent";
const char* const torrent_file = "Software\\Classes\\Torrent File";
const char* const magnet = "Software\\Classes\\Magnet";
const char* const file_exts =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\FileExts\\.torrent";

class Associations : public ::testing::Test {
 public:
  Associations() {
    target.executable = exe;
    // Records the argument vector and reports success, so calls can be counted and inspected
    // without any desktop tool running.
    target.run_tool = [this](const std::vector<std::string>& argv) {
      tool_calls.push_back(argv);
      return true;
    };
  }

  // Writes one string value, stopping the test through ASSERT if the key can't be opened for
  // writing; an empty name writes the key's default value.
  void set(const std::string& path, const std::string& name, const std::string& text) {
    registry_key key(root::current_user, path);
    ASSERT_EQ(key.open(registry_writing), registry_result::done);
    ASSERT_EQ(key.set_value(name, text), registry_result::done);
  }
  // Deletes the subtree, then the key itself by name through its parent, split at the last
  // backslash: ".torrent\\OpenWithProgids" gives parent ".torrent" and child "OpenWithProgids".
  // Open failures are ignored, so removing a missing key does nothing.
  void remove_key(const std::string& path) {
    registry_key key(root::current_user, path);
    if (key.open(registry_deleting) == registry_result::done) key.delete_tree();
    key.close();
    const auto slash = path.rfind('\\');
    registry_key parent(root::current_user, path.substr(0, slash));
    if (parent.open(registry_deleting) == registry_result::done)
      parent.delete_key(path.substr(slash + 1));
  }

  platform_sandbox sandbox;
  association_target target;
  std::vector<std::vector<std::string>> tool_calls;
};

TEST_F(Associations, RepairWritesTheFourLocationsAndTheDesktopEntry) {
  // A fresh sandbox has no registration, so the first check fails.
  EXPECT_FALSE(check_associations(target, sandbox.log));
  EXPECT_TRUE(register_associations(target, sandbox.log));
  EXPECT_TRUE(check_associations(target, sandbox.log));

  // The command, icon and content type are read back through the same registry layer the
  // validators use.
  EXPECT_EQ(read_registry_string(root::current_user,
                                 torrent_file + std::string("\\shell\\open\\command"), ""),
            command);
  EXPECT_EQ(read_registry_string(root::current_user, magnet + std::string("\\DefaultIcon"), ""),
            std::string(exe) + ",0");
  EXPECT_EQ(read_registry_string(root::current_user, magnet, "Content Type"),
            "application/x-magnet");

  // The desktop entry lives under the sandbox's home, and association_entry_path must name that
  // same file.
  const std::string entry = sandbox.home() + "/.local/share/applications/pelmo.desktop";
  EXPECT_EQ(association_entry_path(), entry);
  const std::string text = file_text(entry);
  EXPECT_NE(text.find("Exec=/opt/pelmo/bin/pelmo %u /SHELLASSOC\n"), std::string::npos);
  EXPECT_NE(text.find("MimeType=application/x-bittorrent;x-scheme-handler/magnet;"),
            std::string::npos);
  // A single xdg-mime call claims both MIME types for the entry at once.
  ASSERT_EQ(tool_calls.size(), 1u);
  EXPECT_EQ(tool_calls[0],
            (std::vector<std::string>{"xdg-mime", "default", "pelmo.desktop",
                                      "application/x-bittorrent", "x-scheme-handler/magnet"}));

  // All intact: nothing is written and the desktop is not asked again.
  fs::remove(entry);
  EXPECT_TRUE(register_associations(target, sandbox.log));
  EXPECT_EQ(tool_calls.size(), 1u);
  // Register returned true without recreating the deleted entry file.
  EXPECT_FALSE(fs::exists(entry));
}

// An "xdg-mime" stand-in on PATH: another program holds our types on the
// desktop, which makes the registration "not registered" until it is repaired.
TEST_F(Associations, AnotherProgramHoldingOurTypesOnTheDesktopIsNotRegistered) {
  // The script in bin answers only "query" calls: it appends the queried type ($3) to the queries
  // file and prints the answer file. Every other subcommand exits 0.
  const std::string bin = sandbox.file("bin");
  fs::create_directories(bin);
  const std::string answer = sandbox.file("answer");
  const std::string queries = sandbox.file("queries");
  std::ofstream(bin + "/xdg-mime") << "#!/bin/sh\n[ \"$1\" = query ] || exit 0\necho \"$3\" >> '"
                                   << queries << "'\ncat '" << answer << "'\n";
  ::chmod((bin + "/xdg-mime").c_str(), 0755);
  // PATH is prefixed with the sandbox bin folder, so this xdg-mime is found before any installed
  // one.
  scoped_env path("PATH", (bin + ":" + std::getenv("PATH")).c_str());
  // The number of lines in queries equals the number of query calls the script received.
  const auto query_count = [&] {
    std::istringstream lines(file_text(queries));
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) ++n;
    return n;
  };

  linux_platform_options options;
  options.executable = exe;
  // The "default" claim still goes through run_tool into tool_calls, while the query runs the
  // script found on PATH.
  options.run_tool = target.run_tool;
  linux_platform platform(options);
  // The answer file names another entry as the holder of our types.
  std::ofstream(answer) << "transmission-gtk.desktop\n";
  EXPECT_TRUE(platform.register_associations(sandbox.log));
  ASSERT_EQ(tool_calls.size(), 1u);  // the desktop is claimed back
  EXPECT_EQ(tool_calls[0][1], "default");
  // The check fails even right after a successful register, because the query still answers with
  // another holder.
  EXPECT_FALSE(platform.check_associations(sandbox.log));
  // The second check must leave the query count unchanged.
  const int asked = query_count();
  EXPECT_FALSE(platform.check_associations(sandbox.log));
  EXPECT_EQ(query_count(), asked);  // asked once
  EXPECT_TRUE(sandbox.sink->contains("application/x-bittorrent is handled by transmission-gtk"));

  // Our entry (or nobody) holding them is fine; a repair asks again.
  for (const char* holder : {"pelmo.desktop\n", ""}) {
    // "pelmo.desktop\n" is our own entry and "" is no holder at all; the answer is written before
    // the repair, so the repair's fresh query sees it.
    std::ofstream(answer) << holder;
    EXPECT_TRUE(platform.register_associations(sandbox.log));
    EXPECT_TRUE(platform.check_associations(sandbox.log)) << holder;
  }
}

// Each case breaks one location of an intact registration; its validator (and so
// the whole check) fails, and a repair brings it back.
TEST_F(Associations, BrokenLocationsAreFoundAndRepaired) {
  // One damage step plus the index of the single validator expected to fail.
  struct break_case {
    const char* name;
    std::function<void(Associations&)> damage;
    int validator;  // 0 .torrent, 1 Torrent File, 2 Magnet, 3 FileExts
  };
  // All cases act on the same registry in turn; each ends with a repair, so the next one starts
  // from an intact registration.
  const break_case cases[] = {
      {".torrent names another class",
       [](Associations& t) { t.set(dot_torrent, "", "Other.File"); }, 0},
      {".torrent without OpenWithProgids",
       [](Associations& t) { t.remove_key(std::string(dot_torrent) + "\\OpenWithProgids"); }, 0},
      {"command differs in letter case",
       [](Associations& t) {
         t.set(std::string(torrent_file) + "\\shell\\open\\command", "",
               "/opt/pelmo/bin/PELMO \"%1\" /SHELLASSOC");
       },
       1},
      {"icon of another program",
       [](Associations& t) { t.set(std::string(torrent_file) + "\\DefaultIcon", "", "x,0"); }, 1},
      {"magnet without URL Protocol",
       [](Associations&) {
         // Opened directly because set can't delete a value; the result of open is not asserted.
         registry_key key(root::current_user, magnet);
         key.open(registry_writing);
         key.delete_value("URL Protocol");
       },
       2},
      {"magnet content type sub-key",
       [](Associations& t) { t.set(std::string(magnet) + "\\Content Type", "", "text/plain"); }, 2},
      {"another program's UserChoice",
       [](Associations& t) { t.set(std::string(file_exts) + "\\UserChoice", "ProgId", "Other"); },
       3},
      {"FileExts progid as text",
       [](Associations& t) {
         // Puts the progid into FileExts OpenWithProgids as a string value; this alone fails
         // validator 3.
         t.set(std::string(file_exts) + "\\OpenWithProgids", "Torrent File", "");
       },
       3},
  };
  // One initial registration; after that, only the repair at the end of each case restores state.
  ASSERT_TRUE(register_associations(target, sandbox.log));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage(*this);
    // The validators are built after the damage step, for each case.
    std::unique_ptr<regkey_validator> validators[] = {
        std::make_unique<dot_torrent_validator>(exe, sandbox.log),
        std::make_unique<torrent_file_validator>(exe, sandbox.log),
        std::make_unique<magnet_validator>(exe, sandbox.log),
        std::make_unique<explorer_fileext_validator>(exe, sandbox.log)};
    // Only the damaged index fails: in the UserChoice case (validator 3), indices 0 to 2 expect
    // true and 3 expects false.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(validators[i]->check(), i != c.validator) << i;
    EXPECT_FALSE(check_associations(target, sandbox.log));
    EXPECT_TRUE(register_associations(target, sandbox.log));
    EXPECT_TRUE(check_associations(target, sandbox.log));
  }
  // The repair of FileExts removed the foreign UserChoice.
  EXPECT_EQ(registry_key(root::current_user, std::string(file_exts) + "\\UserChoice")
                .open(registry_reading),
            registry_result::not_found);
}

TEST_F(Associations, MachineWideRegistrationCountsWhenTheUsersIsMissing) {
  // An HKLM.json file in the sandbox registry folder provides a machine-wide .torrent key together
  // with its OpenWithProgids.
  fs::create_directories(sandbox.registry_folder());
  std::ofstream(sandbox.registry_folder() + "/HKLM.json") << R"({
    "Software\\Classes\\.torrent": {"": {"type": "REG_SZ", "data": "Torrent File"}},
    "Software\\Classes\\.torrent\\OpenWithProgids": {"Torrent File": {"type": "REG_NONE", "data": ""}}
  })";
  // The user has no .torrent key at all, so the machine keys are enough for the check.
  dot_torrent_validator user_missing(exe, sandbox.log);
  EXPECT_TRUE(user_missing.check());
  // A user key that is there but incomplete is not rescued by the machine's.
  set(dot_torrent, "", "Torrent File");
  // The user key now has a default value but no OpenWithProgids.
  dot_torrent_validator incomplete(exe, sandbox.log);
  EXPECT_FALSE(incomplete.check());
}

TEST_F(Associations, UnknownInstallationPathFailsAndIsNamed) {
  // An empty executable path means the commands and icons can't be built.
  target.executable.clear();
  EXPECT_FALSE(register_associations(target, sandbox.log));
  EXPECT_TRUE(sandbox.sink->contains("[error] Can't get path to installation directory - "));
  EXPECT_TRUE(sandbox.sink->contains("[error] Can't restore Torrent File registry entry"));
  EXPECT_TRUE(sandbox.sink->contains("[error] Can't restore magnet link registry entry"));
  // The .torrent key is not reported, unlike the two keys that carry the executable path.
  EXPECT_FALSE(sandbox.sink->contains("Can't restore .torrent registry entry"));
  EXPECT_TRUE(tool_calls.empty());  // nothing to project without a program
}

}  // namespace

}  // namespace pelmo::platform
