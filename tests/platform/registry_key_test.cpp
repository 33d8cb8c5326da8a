/*
 * Tests registry_key and RegistryContainer against JSON hive files kept in a sandboxed registry
 * folder. A test writes HKCU.json and HKLM.json, builds keys on a root, opens them for reading,
 * writing or deleting, and then gets, sets or deletes values. Each call gives a registry_result,
 * and lines logged through sandbox.log land in sandbox.sink, where the tests look for expected
 * substrings. Results are checked by parsing the hive file again, by reopening keys, or through
 * read_registry_string. The sandbox's machine id file supplies the derived MachineGuid.
 */
#include "platform/registry_key.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/platform/platform_sandbox.hpp"

namespace pelmo::platform {

namespace {

namespace fs = std::filesystem;
using registry::root;

// Root display names; they appear in the log lines checked below.
const char* const hkcu = "HKEY_CURRENT_USER";
const char* const hklm = "HKEY_LOCAL_MACHINE";

// The registry folder may not exist yet in a fresh sandbox, so parent folders are created first;
// binary mode writes the text byte for byte.
void write_file(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Each test gets its own platform_sandbox, so hive files never carry over from one test to the
// next.
class RegistryKey : public ::testing::Test {
 public:
  // Keys share the sandbox logger so that their log lines can be checked in sandbox.sink.
  registry_key user_key(const std::string& path) {
    return registry_key(root::current_user, hkcu, path, sandbox.log);
  }
  // A key with "Name" (REG_SZ "text"), "Count" (REG_DWORD 7) and "Blob" (binary).
  void write_fixture() {
    // "Child" has no values but makes Vantrell a key with a sub-key, which the deletion cases rely
    // on.
    write_file(sandbox.registry_folder() + "/HKCU.json", R"({
      "Software\\Vantrell": {
        "Name": {"type": "REG_SZ", "data": "text"},
        "Count": {"type": "REG_DWORD", "data": 7},
        "Blob": {"type": "REG_BINARY", "data": "AAEC"}
      },
      "Software\\Vantrell\\Child": {}
    })");
    // A local-machine hive that is only read; the cases use it to show that writing and deleting
    // are refused there.
    write_file(sandbox.registry_folder() + "/HKLM.json", R"({
      "Software\\Clients\\StartMenuInternet": {"Progid": {"type": "REG_SZ", "data": "ChromeHTML"}}
    })");
  }

  platform_sandbox sandbox;
};

// Each operation runs on fresh keys against the fixture hive.
TEST_F(RegistryKey, ResultCodes) {
  write_fixture();
  // One row per operation: a call on the fixture, its expected code, and a substring the log must
  // contain.
  struct result_case {
    const char* name;
    std::function<registry_result(RegistryKey&)> run;
    registry_result expected;
    const char* log_line;  // a line the operation must log, or null
  };
  const result_case cases[] = {
      {"open a missing key for reading",
       [](RegistryKey& t) { return t.user_key("Software\\Missing").open(registry_reading); },
       registry_result::not_found,
       "[debug] Can't find registry key HKEY_CURRENT_USER\\Software\\Missing"},
      {"open a missing key for deleting",
       [](RegistryKey& t) { return t.user_key("Software\\Missing").open(registry_deleting); },
       registry_result::not_found, nullptr},
      {"open for writing creates the key",
       [](RegistryKey& t) { return t.user_key("Software\\New\\Deep").open(registry_writing); },
       registry_result::done, "[debug] Created new key"},
      {"open an existing key for writing",
       [](RegistryKey& t) { return t.user_key("Software\\Vantrell").open(registry_writing); },
       registry_result::done, "[debug] Opened existing key"},
      {"an unknown mode", [](RegistryKey& t) { return t.user_key("Software\\Vantrell").open(7); },
       registry_result::failed, "[error] Can't handle rights value 7"},
      {"open twice",
       [](RegistryKey& t) {
         auto key = t.user_key("Software\\Vantrell");
         key.open(registry_reading);
         // A second open fails whatever its mode, because the key is still open for reading.
         return key.open(registry_deleting);
       },
       registry_result::failed,
       "[error] Registry key HKEY_CURRENT_USER\\Software\\Vantrell already open for deleting"},
      {"a missing value",
       [](RegistryKey& t) {
         auto key = t.user_key("Software\\Vantrell");
         key.open(registry_reading);
         std::uint32_t type = 0;
         std::string text;
         return key.get_value("Nothing", type, text);
       },
       registry_result::not_found, nullptr},
      {"reading through a key opened for writing",
       [](RegistryKey& t) {
         auto key = t.user_key("Software\\Vantrell");
         key.open(registry_writing);
         std::uint32_t type = 0;
         std::string text;
         return key.get_value("Name", type, text);
       },
       registry_result::failed,
       "[error] Can't obtain Name value of HKEY_CURRENT_USER\\Software\\Vantrell - 5"},
      {"writing the default value through a key opened for reading",
       [](RegistryKey& t) {
         auto key = t.user_key("Software\\Vantrell");
         key.open(registry_reading);
         return key.set_value("", "x");
       },
       registry_result::failed,
       "[error] Can't set default value of HKEY_CURRENT_USER\\Software\\Vantrell - 5"},
      {"a value larger than the buffer",
       [](RegistryKey& t) {
         auto key = t.user_key("Software\\Vantrell");
         key.open(registry_writing);
         // The 1100-character write is not checked; only the later read fails.
         key.set_value("Long", std::string(1100, 'x'));
         // Closing is required because open on an already open key fails, as the "open twice" case
         // shows.
         key.close();
         key.open(registry_reading);
         std::uint32_t type = 0;
         std::string text;
         return key.get_value("Long", type, text);
       },
       registry_result::failed, "- 234"},
      {"delete a missing value",
       [](RegistryKey& t) {
         auto key = t.user_key("Software\\Vantrell");
         key.open(registry_writing);
         return key.delete_value("Nothing");
       },
       registry_result::not_found,
       "[debug] Deleting value Nothing in key HKEY_CURRENT_USER\\Software\\Vantrell"},
      {"delete a missing sub-key",
       [](RegistryKey& t) {
         auto key = t.user_key("Software\\Vantrell");
         key.open(registry_deleting);
         return key.delete_key("Nothing");
       },
       registry_result::not_found, nullptr},
      {"delete a sub-key that has sub-keys",
       [](RegistryKey& t) {
         auto key = t.user_key("Software");
         key.open(registry_deleting);
         // Vantrell still holds the fixture's Child sub-key, so delete_key refuses it.
         return key.delete_key("Vantrell");
       },
       registry_result::failed,
       "[error] Can't delete registry key HKEY_CURRENT_USER\\Software\\Vantrell - 5"},
      {"delete a sub-key without sub-keys",
       [](RegistryKey& t) {
         auto key = t.user_key("Software\\Vantrell");
         key.open(registry_deleting);
         // "CHILD" matches the fixture's "Child": sub-key names compare without letter case.
         return key.delete_key("CHILD");
       },
       registry_result::done, nullptr},
      {"without an open key",
       [](RegistryKey& t) { return t.user_key("Software\\Vantrell").delete_value("Name"); },
       registry_result::failed, nullptr},
      {"HKLM cannot be opened for writing",
       [](RegistryKey& t) {
         // Writing is refused on the local-machine root even though HKLM.json holds keys below
         // this path.
         registry_key key(root::local_machine, hklm, "Software\\Clients", t.sandbox.log);
         return key.open(registry_writing);
       },
       registry_result::failed,
       "[error] Can't obtain handle to HKEY_LOCAL_MACHINE\\Software\\Clients - 5"},
      {"HKLM values cannot be deleted",
       [](RegistryKey& t) {
         registry_key key(root::local_machine, hklm, "Software\\Clients\\StartMenuInternet",
                          t.sandbox.log);
         // The open is not checked; the test only requires that delete_value fails.
         key.open(registry_deleting);
         return key.delete_value("Progid");
       },
       registry_result::failed, "[error] Can't delete Progid value of HKEY_LOCAL_MACHINE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the sink first means each log_line must come from that case alone.
    sandbox.sink->clear();
    EXPECT_EQ(c.run(*this), c.expected);
    if (c.log_line) {
      EXPECT_TRUE(sandbox.sink->contains(c.log_line));
    }
  }
  // A key that is missing logs nothing above debug level.
  sandbox.sink->clear();
  user_key("Software\\Missing").open(registry_reading);
  // A missing key is an expected outcome, so each of its lines must be at debug level.
  for (const auto& line : sandbox.sink->lines()) EXPECT_NE(line.find("[debug]"), std::string::npos);
}

TEST_F(RegistryKey, TypedValuesFromTheHiveFile) {
  write_fixture();
  auto key = user_key("software\\VANTRELL");  // names compare without letter case
  ASSERT_EQ(key.open(registry_reading), registry_result::done);
  // Both outputs start with marker values: reading a DWORD sets type but leaves text unchanged, so
  // text is filled only for string data.
  std::uint32_t type = 99;
  std::string text = "unchanged";
  EXPECT_EQ(key.get_value("COUNT", type, text), registry_result::done);
  EXPECT_EQ(type, reg_dword);
  EXPECT_EQ(text, "unchanged");
  EXPECT_EQ(key.get_value("name", type, text), registry_result::done);
  EXPECT_EQ(type, reg_sz);
  EXPECT_EQ(text, "text");
  EXPECT_EQ(read_registry_string(root::current_user, "SOFTWARE\\Vantrell", "NAME"), "text");
  // read_registry_string gives "" for a non-string value and for a missing key alike.
  EXPECT_EQ(read_registry_string(root::current_user, "Software\\Vantrell", "Count"), "");
  EXPECT_EQ(read_registry_string(root::current_user, "Software\\None", "Name"), "");
  EXPECT_EQ(
      read_registry_string(root::local_machine, "Software\\Clients\\StartMenuInternet", "Progid"),
      "ChromeHTML");
}

TEST_F(RegistryKey, WrittenValuesSurviveARestartWithTheirCase) {
  {
    auto key = user_key("Software\\Vantrell");
    ASSERT_EQ(key.open(registry_writing), registry_result::done);
    EXPECT_EQ(key.set_value("Port", "8080"), registry_result::done);
    EXPECT_EQ(key.set_empty_value("Marker"), registry_result::done);
    // PORT names the same value as Port; the hive keeps the first spelling, "Port", with the new
    // data "9090".
    EXPECT_EQ(key.set_value("PORT", "9090"), registry_result::done);  // the same value
  }
  const auto hive = nlohmann::json::parse(file_text(sandbox.registry_folder() + "/HKCU.json"));
  // Opening Software\Vantrell for writing also records its parent, Software, as an empty object.
  const nlohmann::json expected = {{"Software", nlohmann::json::object()},
                                   {"Software\\Vantrell",
                                    {{"Port", {{"type", "REG_SZ"}, {"data", "9090"}}},
                                     {"Marker", {{"type", "REG_NONE"}, {"data", ""}}}}}};
  EXPECT_EQ(hive, expected);
  // Nothing but the hive is left in the folder (no temporary files).
  EXPECT_EQ(
      std::distance(fs::directory_iterator(sandbox.registry_folder()), fs::directory_iterator()),
      1);
  // Reopening with other letter case reads the stored hive; Marker comes back as reg_none.
  auto again = user_key("SOFTWARE\\VANTRELL");
  ASSERT_EQ(again.open(registry_reading), registry_result::done);
  std::uint32_t type = 0;
  std::string text;
  EXPECT_EQ(again.get_value("marker", type, text), registry_result::done);
  EXPECT_EQ(type, reg_none);
}

TEST_F(RegistryKey, DeleteTreeEmptiesTheKey) {
  write_fixture();
  auto key = user_key("Software\\Vantrell");
  ASSERT_EQ(key.open(registry_writing), registry_result::done);
  // delete_tree needs a key opened for deleting; in writing mode it returns false.
  EXPECT_FALSE(key.delete_tree());  // needs the deleting mode
  key.close();
  ASSERT_EQ(key.open(registry_deleting), registry_result::done);
  EXPECT_TRUE(key.delete_tree());
  // After delete_tree the sub-key and the values are gone, but Vantrell itself still opens.
  EXPECT_EQ(user_key("Software\\Vantrell\\Child").open(registry_reading),
            registry_result::not_found);
  EXPECT_EQ(read_registry_string(root::current_user, "Software\\Vantrell", "Name"), "");
  EXPECT_EQ(user_key("Software\\Vantrell").open(registry_reading), registry_result::done);
}

TEST_F(RegistryKey, DamagedHiveIsKeptAsideNotOverwritten) {
  const std::string hive = sandbox.registry_folder() + "/HKCU.json";
  // One text is not JSON at all. The other is JSON whose value type the hive does not take, which
  // the test treats as damage too.
  for (const char* damaged :
       {"{not json", R"({"Software": {"X": {"type": "REG_QWORD", "data": 1}}})"}) {
    SCOPED_TRACE(damaged);
    // Removing the folder clears the aside copy from the previous pass, so exactly one is
    // expected.
    fs::remove_all(sandbox.registry_folder());
    write_file(hive, damaged);
    sandbox.sink->clear();
    auto key = user_key("Software\\Vantrell");
    // A damaged hive does not block opening; its content cannot be read, as the empty "X" shows.
    ASSERT_EQ(key.open(registry_writing), registry_result::done);
    EXPECT_EQ(read_registry_string(root::current_user, "Software", "X"), "");
    ASSERT_EQ(key.set_value("Port", "1"), registry_result::done);
    std::vector<std::string> aside;
    for (const auto& entry : fs::directory_iterator(sandbox.registry_folder()))
      if (entry.path().filename().string().rfind("HKCU.json.damaged", 0) == 0)
        aside.push_back(entry.path().string());
    // After the write, the damaged text sits beside the hive under a name starting
    // "HKCU.json.damaged", and the new value is readable.
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(file_text(aside[0]), damaged);
    EXPECT_TRUE(sandbox.sink->contains("is damaged; kept as"));
    EXPECT_EQ(read_registry_string(root::current_user, "Software\\Vantrell", "Port"), "1");
  }
}

TEST_F(RegistryKey, MachineGuidComesFromTheMachineId) {
  // Derived from the sandbox machine id: "3D1219C7C4C5404AAA1F6D2A48ADFDA4" is lowercased and
  // split 8-4-4-4-12 with hyphens.
  EXPECT_EQ(
      read_registry_string(root::local_machine, "SOFTWARE\\Microsoft\\Cryptography", "MachineGuid"),
      "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4");
  // A damaged HKLM file is left where the user keeps it.
  write_file(sandbox.registry_folder() + "/HKLM.json", "[");
  // The derived value still comes back after HKLM.json is damaged, and the path and value name
  // match without letter case.
  EXPECT_EQ(
      read_registry_string(root::local_machine, "Software\\Microsoft\\Cryptography", "machineguid"),
      "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4");
  // Unlike a damaged HKCU hive, the HKLM file is not moved aside or rewritten.
  EXPECT_EQ(file_text(sandbox.registry_folder() + "/HKLM.json"), "[");
}

TEST_F(RegistryKey, SubKeyTakesTheParentsNameAndLogger) {
  registry_key parent(root::current_user, hkcu, "Software\\Classes", sandbox.log);
  registry_key child(parent, "shell\\open\\command");
  // A sub-key joins the parent path and its own path with a backslash and keeps the parent's root
  // name.
  EXPECT_EQ(child.path(), "Software\\Classes\\shell\\open\\command");
  EXPECT_EQ(child.root_name(), hkcu);
  registry_key same(parent, "");
  // An empty sub-path gives the parent's own path.
  EXPECT_EQ(same.path(), "Software\\Classes");
  sandbox.sink->clear();
  EXPECT_EQ(child.open(registry_writing), registry_result::done);
  EXPECT_TRUE(sandbox.sink->contains(
      "[debug] Opening HKEY_CURRENT_USER\\Software\\Classes\\shell\\open\\command for writing"));
  EXPECT_TRUE(child.close());
  // close reports true only when a key was open; the second close finds none.
  EXPECT_FALSE(child.close());
}

TEST_F(RegistryKey, ContainerBinaryValues) {
  write_fixture();
  RegistryContainer container;
  EXPECT_FALSE(container.open("Software\\Missing"));
  // Opening a missing key fails, and a write without an open key fails too.
  EXPECT_FALSE(container.write_binary("x", "ab", 2));
  ASSERT_TRUE(container.open("Software\\Vantrell"));
  unsigned char buffer[8] = {};
  std::size_t size = 0;
  // The value name "blob" finds "Blob" without letter case, and size is set to the three bytes
  // read.
  ASSERT_TRUE(container.read_binary("blob", buffer, sizeof buffer, &size));
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(buffer[2], 2);
  EXPECT_FALSE(container.read_binary("Name", buffer, sizeof buffer));  // REG_SZ
  EXPECT_FALSE(container.read_binary("Blob", buffer, 2, &size));       // larger than the buffer
  // A buffer that is too small makes the read fail, but size still reports the needed length of 3.
  EXPECT_EQ(size, 3u);
  // create makes the new Window sub-key, and writes through it are then allowed.
  ASSERT_TRUE(container.create("Software\\Vantrell\\Window"));
  const std::string placement(44, '\xfe');
  ASSERT_TRUE(container.write_binary("Placement", placement.data(), placement.size()));
  EXPECT_EQ(container.close(), 0);
  RegistryContainer reopened;
  ASSERT_TRUE(reopened.open("software\\vantrell\\window"));
  char out[64] = {};
  ASSERT_TRUE(reopened.read_binary("placement", out, sizeof out, &size));
  // All 44 bytes come back from a container reopened with a lowercase path and value name.
  EXPECT_EQ(std::string(out, size), placement);
  EXPECT_TRUE(reopened.delete_value("Placement"));
  // The first delete removes the value; the second finds nothing and returns false.
  EXPECT_FALSE(reopened.delete_value("Placement"));
}

}  // namespace

}  // namespace pelmo::platform
