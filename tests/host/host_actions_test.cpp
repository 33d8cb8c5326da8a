// The host and file-system actions end to end: HTTP on 127.0.0.1 into the web
// API, through the real host-task bridge into the Linux platform (registry in
// the temp data folder, a recording notifier, a main loop, a stand-in picker).
#include "host/webui_task_handler.hpp"

#include <sys/stat.h>

#include <cctype>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <sstream>

#include "platform/associations.hpp"
#include "platform/folder_listing.hpp"
#include "platform/linux_platform.hpp"
#include "platform/main_loop.hpp"
#include "platform/registry_hive.hpp"
#include "session/walk_limits.hpp"
#include "storage/save_resume.hpp"
#include "telemetry/neo_stats_calculator.hpp"
#include "tests/support/memory_settings.hpp"
#include "tests/webui/webui_api_fixture.hpp"

namespace pelmo::webui::webui_test {
namespace {

// The one message the admin's restart action must leave in the main loop's record;
// RestartReachesTheMainLoop compares the whole list against it, so any other message the loop
// receives would fail that test.
constexpr std::uint32_t restart_message = pelmo::platform::win_msg::WM_APP + 2;
// sha1("3d1219c7-c4c5-404a-aa1f-6d2a48adfda4"), the MachineGuid of the id below.
const char* const machine_id = "3D1219C7C4C5404AAA1F6D2A48ADFDA4";
// The deviceid that getdeviceid must return while the registry reads the machine-id file the
// constructor writes; once that file is missing the answer is empty instead.
const char* const device_id = "8e755a9b-2369-01a6-10fe-4cee7db27afa";

// Creates any missing parent folders first, so a test can make a nested tree in one call, then
// writes exactly `count` bytes; folder-size expectations such as 10 + 7 + 4 rely on each file's
// size being that count, and a count of 0 leaves an empty file.
void write_bytes(const fs::path& path, std::size_t count) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(count, 'x');
}

// Runs the web API fixture against a real linux_platform whose environment is redirected: HOME
// points into the temp root and the XDG and display variables are unset for the test's lifetime,
// platform logging goes to its own sink, notifications go to a recording notifier, and a main loop
// on its own thread records the messages posted to it.
class HostActions : public WebApi {
 protected:
  // Fields are built in declaration order, not in the order of this list: platform_log needs
  // platform_sink, notifier needs platform_log, and attachment needs both platform and loop, so
  // reordering the field declarations would hand these initializers unbuilt objects.
  HostActions()
      : home("HOME", root.file("home").c_str()),
        xdg_data("XDG_DATA_HOME", nullptr),
        xdg_config("XDG_CONFIG_HOME", nullptr),
        no_display("DISPLAY", nullptr),
        no_wayland("WAYLAND_DISPLAY", nullptr),
        platform_log(std::make_shared<spdlog::logger>("platform", platform_sink)),
        notifier(std::make_shared<pelmo::platform::recording_notifier>(platform_log)),
        platform(options()),
        loop([this](std::uint32_t msg, std::uintptr_t, std::intptr_t) {
          // The loop calls this on loop_thread while the test thread reads through messages(), so
          // every push is taken under m_loop_mutex; it answers 0 for every message.
          std::lock_guard<std::mutex> l(m_loop_mutex);
          m_messages.push_back(msg);
          return std::intptr_t(0);
        }),
        attachment(platform, loop) {
    // The machine-id file is written and the registry is pointed at it before any test asks for a
    // device id; set_machine_id_file is a process-wide setting.
    fs::create_directories(root.file("home"));
    std::ofstream(root.file("machine-id")) << machine_id << "\n";
    pelmo::platform::registry::set_machine_id_file(root.file("machine-id"));
    // Trace level lets every platform log line reach platform_sink, which the add-failure and
    // stats checks search.
    platform_log->set_level(spdlog::level::trace);
    platform.attach_system_notifier(notifier, platform_log);
  }
  // Puts the process-wide machine-id path back on the system file, so tests run after this fixture
  // do not read its temporary file.
  ~HostActions() override { pelmo::platform::registry::set_machine_id_file("/etc/machine-id"); }

  void SetUp() override {
    WebApi::SetUp();
    users.set_user("local", "pw", 2);  // the local API set
    // Started only after the base SetUp, and it runs until TearDown quits the loop.
    loop_thread = std::thread([this] { loop.run(); });
  }
  // The loop is quit and its thread joined before the base fixture tears down, so the loop thread
  // is no longer running during the rest of teardown.
  void TearDown() override {
    loop.quit(0);
    loop_thread.join();
    WebApi::TearDown();
  }
  // The bridge the host builds, on this fixture's session.
  pelmo::webui::external_task_handler* task_handler() override {
    // Called by the base fixture to get the bridge: a resume store over the fixture's session and
    // dispatcher, saving to resume.dat in the temp root, and the host's task handler over the
    // platform, that store and the stats; the fixture owns both.
    resume = std::make_unique<pelmo::storage::save_resume>(*ses, platform_log,
                                                           root.file("resume.dat"), *dispatcher);
    bridge = std::make_unique<pelmo::host::webui_task_handler>(
        platform, *resume, stats, platform_log, platform_log, platform_log);
    return bridge.get();
  }
  // The bridge is released before the resume store it was given, the reverse of their creation in
  // task_handler.
  void drop_task_handler() override {
    bridge.reset();
    resume.reset();
  }

  // Options for the platform under test: the picker is the script PickerRunsOneAtATime writes into
  // the temp root, and the opener is a path that does not exist.
  pelmo::platform::linux_platform_options options() {
    pelmo::platform::linux_platform_options o;
    o.executable = "/opt/pelmo/bin/pelmo";
    o.opener_command = "/no/such/opener";
    o.picker_command = root.file("picker.sh");
    // Tools are not run: each argv is recorded under the loop mutex and reported as a success,
    // which lets the registration test count the xdg-mime calls.
    o.run_tool = [this](const std::vector<std::string>& argv) {
      std::lock_guard<std::mutex> l(m_loop_mutex);
      tool_calls.push_back(argv);
      return true;
    };
    return o;
  }
  // Returns a copy taken under the lock, so callers can inspect it while the loop thread keeps
  // appending.
  std::vector<std::uint32_t> messages() {
    std::lock_guard<std::mutex> l(m_loop_mutex);
    return m_messages;
  }

  // The registration actions run the desktop's own scripts, which take many
  // seconds on a loaded machine: the answer is given its time.
  nlohmann::json action(const std::string& args, const std::string& user = "admin") {
    // Sends the action through the /gui/ endpoint with the user's credentials and API token and
    // allows 60 s for an answer; a read-only user's refused action still answers 200, with the
    // `plain` body.
    const http_response r =
        http_request(port, "GET", "/gui/?token=" + users.api_token() + "&action=" + args,
                     auth_of(user), {}, 60s);
    // Every action is expected to answer 200 without a Vesk-Notice header; the test is marked
    // failed but goes on and still parses the body.
    EXPECT_EQ(r.status, 200) << args;
    EXPECT_FALSE(r.has_header("Vesk-Notice")) << args;
    return json_of(r);
  }

  scoped_env home;
  scoped_env xdg_data;
  scoped_env xdg_config;
  scoped_env no_display;
  scoped_env no_wayland;
  std::shared_ptr<test_log_sink> platform_sink = std::make_shared<test_log_sink>();
  std::shared_ptr<spdlog::logger> platform_log;
  std::shared_ptr<pelmo::platform::recording_notifier> notifier;
  std::vector<std::vector<std::string>> tool_calls;  // guarded by m_loop_mutex
  pelmo::platform::linux_platform platform;
  std::mutex m_loop_mutex;
  std::vector<std::uint32_t> m_messages;
  pelmo::platform::main_loop loop;
  pelmo::platform::main_loop_attachment attachment;
  loopback::memory_settings stored;
  pelmo::telemetry::neo_stats_calculator stats{stored, 1};
  std::unique_ptr<pelmo::storage::save_resume> resume;
  std::unique_ptr<pelmo::host::webui_task_handler> bridge;
  std::thread loop_thread;
};

// The body of an action that did nothing, such as a read-only user's refused request or the RSS
// and filter actions, which only carry the build number.
const nlohmann::json plain = {{"build", 10202}};

// Each of the table's names is asked once as the read-only user, and the RSS and filter actions
// answer plain even for the admin; neither the loop nor the notifier may have received anything
// afterwards.
TEST_F(HostActions, EveryNameOfTheActionTableIsKnown) {
  const std::string table =
      "start forcestart stop pause unpause queueup queuedown queuetop queuebottom getfiles "
      "getpeers getprops recheck remove setprio getsettings setsetting add-url removedata "
      "list-dirs rss-update rss-remove filter-update filter-remove removetorrent "
      "removedatatorrent getversion getdeviceid opentorrent-folder notify check_registration "
      "reregister restart verify-path show-fs-picker foldercontents available_drives folder-size "
      "commit-torrent discard-torrent create-torrent magnet-link";
  // istream_iterator splits the table on whitespace, so the count check below fails if a name is
  // lost, merged or duplicated when the list is edited.
  std::istringstream in(table);
  const std::vector<std::string> names{std::istream_iterator<std::string>(in),
                                       std::istream_iterator<std::string>()};
  ASSERT_EQ(names.size(), 42u);
  // The read-only user changes nothing, so every name can be asked.
  for (const std::string& name : names) action(name, "viewer");
  for (const char* name :
       {"rss-update&feed-id=1&url=x", "rss-remove", "filter-update", "filter-remove"})
    EXPECT_EQ(action(name), plain) << name;
  EXPECT_TRUE(messages().empty());
  EXPECT_TRUE(notifier->notifications().empty());
}

// Before the setters run, kavri_version and peer_id are empty strings and product, context_id and
// new_version are absent; the answer is the same for all three users.
TEST_F(HostActions, VersionAndDeviceIdForEveryUser) {
  for (const char* user : {"admin", "viewer", "local"}) {
    SCOPED_TRACE(user);
    const nlohmann::json v = action("getversion", user)["version"];
    EXPECT_EQ(v["engine_version"], "b2c3b4dbf");
    EXPECT_EQ(v["major_version"], 1);
    EXPECT_EQ(v["minor_version"], 2);
    EXPECT_EQ(v["product_code"], "server");
    EXPECT_EQ(v["kavri_version"], "");
    EXPECT_EQ(v["peer_id"], "");
    EXPECT_EQ(v["user_agent"], ses->get_settings().get_str(lt::settings_pack::user_agent));
    EXPECT_FALSE(v.contains("product"));
    EXPECT_FALSE(v.contains("context_id"));
    EXPECT_FALSE(v.contains("new_version"));
    EXPECT_EQ(action("getdeviceid", user)["deviceid"], device_id);
  }
  // After these setters the same action reports each value; update_peer_id fills peer_id.
  webui->set_version("1.6.0");
  webui->set_product("pelmo", "M3P8");
  webui->set_new_version("1.7.0");
  webui->update_peer_id();
  const nlohmann::json v = action("getversion")["version"];
  EXPECT_EQ(v["kavri_version"], "1.6.0");
  EXPECT_EQ(v["product"], "pelmo");
  EXPECT_EQ(v["context_id"], "M3P8");
  EXPECT_EQ(v["new_version"], "1.7.0");
  const std::string peer_id = v["peer_id"].get<std::string>();
  // peer_id must be 40 characters, each a digit or a lowercase a to f.
  EXPECT_EQ(peer_id.size(), 40u) << peer_id;
  for (char c : peer_id)
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f')) << peer_id;
}

// With the machine-id file missing, getdeviceid answers an empty string rather than failing; the
// destructor restores the path.
TEST_F(HostActions, DeviceIdIsEmptyWithoutAMachineGuid) {
  pelmo::platform::registry::set_machine_id_file(root.file("no-such-machine-id"));
  EXPECT_EQ(action("getdeviceid")["deviceid"], "");
}

// Each row gives the query, the expected result and message, and the kind of the notification that
// must be posted, or -1 when nothing may be posted.
TEST_F(HostActions, NotifyValidatesItsParameters) {
  const std::string ok = "&ti=Title&m=Text&th=abcd&ca=cat&ln=label";
  struct row {
    std::string args;
    std::string result;
    std::string message;
    int kind;  // of the posted notification; -1: nothing posted
  };
  // Worked edges: "c=7x" posts kind 7 because the code is read as stoi reads it, from its leading
  // digits; a 299-character title passes and 300 fails; level letters are case-sensitive, so 'I'
  // fails; codes 0 to 14 are the valid range.
  const std::vector<row> table = {
      {"l=i&c=2" + ok, "success", "", 2},
      {"l=e&ti=T&m=M&c=7x", "success", "", 7},
      {"l=w&ti=T&m=M&c=0&th=h", "success", "", 0},
      {"l=i&ti=" + std::string(299, 'a') + "&m=M&c=14", "success", "", 14},
      {"l=i&ti=T&m=M&ca=x", "failure", "Can't find required parameter 'c'", -1},
      {"ti=T&m=M&c=1", "failure", "Can't find required parameter 'l'", -1},
      {"l=i&ti=" + std::string(300, 'a') + "&m=M&c=1", "failure",
       "Parameter 'ti' value is too long", -1},
      {"l=i&ti=T&m=M&c=1&ln=" + std::string(400, 'b'), "failure",
       "Parameter 'ln' value is too long", -1},
      {"l=x&ti=T&m=M&c=1", "failure", "Can't use 'x' as value for level parameter", -1},
      {"l=I&ti=T&m=M&c=1", "failure", "Can't use 'I' as value for level parameter", -1},
      {"l=i&ti=T&m=M&c=abc", "failure",
       "Can't use value 'abc' for code parameter - invalid stoi argument", -1},
      {"l=i&ti=T&m=M&c=99999999999", "failure",
       "Can't use value '99999999999' for code parameter - stoi argument out of range", -1},
      {"l=i&ti=T&m=M&c=15", "failure",
       "Can't use out-of-range value '15' for code parameter - valid values are 0 to 14, "
       "inclusive",
       -1},
      {"l=i&ti=T&m=M&c=-1", "failure",
       "Can't use out-of-range value '-1' for code parameter - valid values are 0 to 14, "
       "inclusive",
       -1},
      {"l=i&ti=%ff%fe&m=M&c=1", "failure", "Can't post notification", -1},
  };
  // The notifier's count is taken before each request, so a failing row must leave it unchanged
  // and a succeeding row must add exactly one entry of the row's kind.
  for (const row& r : table) {
    SCOPED_TRACE(r.args.substr(0, 60));
    const std::size_t before = notifier->notifications().size();
    const nlohmann::json n = action("notify&" + r.args)["notification"];
    EXPECT_EQ(n["result"], r.result);
    EXPECT_EQ(n["message"], r.message);
    const auto shown = notifier->notifications();
    if (r.kind < 0) {
      EXPECT_EQ(shown.size(), before);
      continue;
    }
    ASSERT_EQ(shown.size(), before + 1);
    EXPECT_EQ(shown.back().kind, r.kind);
  }
  // The first row's texts reach the platform's record and the desktop.
  const auto first = notifier->notifications().front();
  // The first row, with l=i, is recorded at level 2.
  EXPECT_EQ(first.level, 2);
  EXPECT_EQ(first.title, "Title");
  EXPECT_EQ(first.text, "Text");
  // The platform keeps a record per notification identifier holding th, ca and ln; the second row
  // sent no ca, so its category is empty.
  const pelmo::platform::notification_record record = platform.notification(first.identifier);
  EXPECT_EQ(record.torrent_hash, "abcd");
  EXPECT_EQ(record.category, "cat");
  EXPECT_EQ(record.label, "label");
  // Optional parameters left out are empty.
  EXPECT_EQ(platform.notification(notifier->notifications()[1].identifier).category, "");
  // The web API's own log records the refusal messages given to the client.
  EXPECT_TRUE(sink->contains("Can't find required parameter 'c'"));
  EXPECT_TRUE(sink->contains("Parameter 'ti' value is too long"));
}

// With the notifier set to refuse, the action reports failure and the platform keeps no record;
// the notifier still counts the refused attempt, which is why its count stays 1 after the viewer's
// plain answer, while the local user's post succeeds.
TEST_F(HostActions, NotifyReportsAFailedPostAndRefusesReadOnlyUsers) {
  notifier->set_answer(pelmo::platform::notify_result::refused);
  const nlohmann::json n = action("notify&l=i&ti=T&m=M&c=1")["notification"];
  EXPECT_EQ(n["result"], "failure");
  EXPECT_EQ(n["message"], "Can't post notification");
  EXPECT_EQ(platform.notification_count(), 0u);  // no record outlives a failed post

  notifier->set_answer(pelmo::platform::notify_result::shown);
  EXPECT_EQ(action("notify&l=i&ti=T&m=M&c=1", "viewer"), plain);
  EXPECT_EQ(notifier->notifications().size(), 1u);  // only the failed one above
  EXPECT_EQ(action("notify&l=i&ti=T&m=M&c=1", "local")["notification"]["result"], "success");
}

// The current user's hive must lie inside the data folder; the viewer may check registration but
// reregister does nothing for it, so the hive is still absent afterwards.
TEST_F(HostActions, RegistrationIsCheckedAndRepairedInTheDataFolder) {
  const std::string hive =
      pelmo::platform::registry::hive_file(pelmo::platform::registry::root::current_user);
  ASSERT_EQ(hive.rfind(data_dir.string(), 0), 0u) << hive;
  EXPECT_EQ(action("check_registration", "viewer")["check"]["result"], "unregistered");
  // A read-only user may look but not repair.
  EXPECT_EQ(action("reregister", "viewer"), plain);
  EXPECT_FALSE(fs::exists(hive));
  EXPECT_EQ(action("check_registration")["check"]["result"], "unregistered");

  // The admin's repair creates the hive and an association entry under the redirected HOME, and
  // runs exactly one tool, xdg-mime.
  EXPECT_EQ(action("reregister")["reregister"]["result"], "success");
  EXPECT_TRUE(fs::exists(hive));
  EXPECT_TRUE(fs::exists(pelmo::platform::association_entry_path()));
  EXPECT_EQ(pelmo::platform::association_entry_path().rfind(root.file("home"), 0), 0u);
  {
    // tool_calls is filled by run_tool under this same mutex, so it is read under it here.
    std::lock_guard<std::mutex> l(m_loop_mutex);
    ASSERT_EQ(tool_calls.size(), 1u);
    EXPECT_EQ(tool_calls[0][0], "xdg-mime");
  }
  EXPECT_EQ(action("check_registration", "viewer")["check"]["result"], "registered");
  EXPECT_EQ(action("reregister", "local")["reregister"]["result"], "success");
}

// The viewer's restart posts nothing; the admin's posts restart_message, which the loop thread
// records some time later, hence the polling; the local user's adds a second message.
TEST_F(HostActions, RestartReachesTheMainLoop) {
  EXPECT_EQ(action("restart", "viewer"), plain);
  EXPECT_EQ(action("restart"), plain);
  ASSERT_TRUE(eventually([&] { return !messages().empty(); }));
  EXPECT_EQ(messages(), std::vector<std::uint32_t>{restart_message});
  EXPECT_EQ(action("restart", "local"), plain);
  ASSERT_TRUE(eventually([&] { return messages().size() == 2; }));
}

// A dangling link counts as missing, as does a path below a regular file; /dev/null exists; the
// viewer always gets plain.
TEST_F(HostActions, VerifyPathTellsWhatExists) {
  write_bytes(root.path() / "tree" / "file.txt", 3);
  fs::create_symlink(root.path() / "nowhere", root.path() / "tree" / "dangling");
  const std::string tree = (root.path() / "tree").string();
  const std::vector<std::pair<std::string, int>> table = {
      {tree, 1},
      {tree + "/file.txt", 1},
      {tree + "/missing", 0},
      {tree + "/file.txt/below", 0},
      {tree + "/dangling", 0},
      {"/dev/null", 1},
      {"", 0},
  };
  // An empty path is sent as "path=" with no value; the final check after the loop omits the
  // parameter and also answers 0.
  for (const auto& [path, exists] : table) {
    SCOPED_TRACE(path);
    const std::string arg = path.empty() ? "path=" : "path=" + path;
    EXPECT_EQ(action("verify-path&" + arg)["exists"], exists);
    EXPECT_EQ(action("verify-path&" + arg, "local")["exists"], exists);
    EXPECT_EQ(action("verify-path&" + arg, "viewer"), plain);
  }
  EXPECT_EQ(action("verify-path")["exists"], 0);
}

// The tree has two folders, a visible file, an empty file, a hidden file and a link to a folder
// outside it, so ordering, hiding and link handling can be seen in one listing.
TEST_F(HostActions, FolderContentsListsTheRealTree) {
  const fs::path tree = root.path() / "tree";
  fs::create_directories(tree / "Beta");
  fs::create_directories(tree / "alpha");
  write_bytes(tree / "x.txt", 10);
  write_bytes(tree / "empty", 0);
  write_bytes(tree / ".hidden", 5);
  write_bytes(root.path() / "outside" / "secret", 9);
  fs::create_symlink(root.path() / "outside", tree / "out");

  const std::string base = "foldercontents&path=" + tree.string();
  const nlohmann::json only_folders = action(base + "&folders=1&files=no");
  EXPECT_FALSE(only_folders.contains("subfiles"));
  std::vector<std::string> names;
  for (const auto& f : only_folders["subfolders"]) names.push_back(f["name"]);
  // alpha comes before Beta, so names are not sorted by plain byte value, where 'B' precedes 'a';
  // the link "out" is listed among the folders with link true and no size.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Beta", "out"}));
  const nlohmann::json out = only_folders["subfolders"][2];
  EXPECT_EQ(out["link"], true);
  EXPECT_EQ(out["read"], true);
  EXPECT_FALSE(out.contains("size"));
  EXPECT_EQ(only_folders["subfolders"][0]["path"], (tree / "alpha").string());
  EXPECT_EQ(only_folders["subfolders"][0]["write"], true);

  const nlohmann::json meta = only_folders["meta"];
  EXPECT_EQ(meta["parent"], root.path().string());
  EXPECT_EQ(meta["item_path"], tree.string());
  EXPECT_EQ(meta["item_name"], "tree");
  EXPECT_EQ(meta["is_file"], false);
  EXPECT_EQ(meta["read"], true);
  EXPECT_TRUE(meta["drive"].is_object());

  // files=True is read as true; with no folders parameter there is no subfolders key at all.
  const nlohmann::json files = action(base + "&files=True", "local");
  EXPECT_FALSE(files.contains("subfolders"));
  ASSERT_EQ(files["subfiles"].size(), 2u);  // "out" links to a folder
  EXPECT_EQ(files["subfiles"][0]["name"], "empty");
  EXPECT_EQ(files["subfiles"][0]["size"], 0);
  EXPECT_EQ(files["subfiles"][1]["name"], "x.txt");
  EXPECT_EQ(files["subfiles"][1]["size"], 10);

  // A path whose parent is missing answers an empty folder list with read and write false rather
  // than an error.
  const std::string missing = (tree / "missing" / "deeper").string();
  const nlohmann::json none = action("foldercontents&folders=t&path=" + missing);
  EXPECT_EQ(none["subfolders"], nlohmann::json::array());
  EXPECT_EQ(none["meta"]["read"], false);
  EXPECT_EQ(none["meta"]["write"], false);

  EXPECT_EQ(action(base + "&folders=1&files=1", "viewer"), plain);
}

// Each bad path, an escaped NUL or bytes that are not valid UTF-8, is refused with the same answer
// by all three path actions.
TEST_F(HostActions, PathsWithNulOrInvalidUtf8AreRefused) {
  write_bytes(root.path() / "tree" / "file.txt", 3);
  const std::string tree = (root.path() / "tree").string();
  const nlohmann::json refused = {{"build", 10202}, {"message", "Invalid path"}};
  for (const std::string& bad :
       std::vector<std::string>{"/etc%00/x", tree + "%00/file.txt", tree + "/%FF%FE", "%C0%AF"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(action("folder-size&path=" + bad), refused);
    EXPECT_EQ(action("foldercontents&folders=1&files=1&path=" + bad), refused);
    EXPECT_EQ(action("verify-path&path=" + bad), refused);
  }
  // No path lists nothing: the working folder is the data folder.
  const nlohmann::json none = action("foldercontents&folders=1&files=1&path=");
  EXPECT_EQ(none["subfolders"], nlohmann::json::array());
  EXPECT_EQ(none["subfiles"], nlohmann::json::array());
}

// Each path's status call fails: a link to itself, a pair of links pointing at each other, a path
// below such a link, and a 300-character name.
TEST_F(HostActions, FolderSizeOfAPathWhoseStatusFailsSaysWhy) {
  const fs::path dir = root.path() / "links";
  fs::create_directories(dir);
  fs::create_symlink(dir / "self", dir / "self");
  fs::create_symlink(dir / "b", dir / "a");
  fs::create_symlink(dir / "a", dir / "b");
  const struct {
    fs::path path;
    std::string why;
  } cases[] = {
      {dir / "self", "Too many levels of symbolic links"},
      {dir / "a", "Too many levels of symbolic links"},
      {dir / "b" / "below", "Too many levels of symbolic links"},
      {dir / std::string(300, 'n'), "File name too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string().substr(0, 100));
    // Sent through api rather than action to examine the raw body for the path.
    const http_response r = api("action=folder-size&path=" + c.path.string(), "admin");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json_of(r),
              (nlohmann::json{{"build", 10202},
                              {"message", "Can't read the status of the path - " + c.why}}));
    // The log names the path; the answer does not repeat it.
    EXPECT_EQ(r.body.find(c.path.string()), std::string::npos);
  }
  // The web API log, unlike the answer, does name the failing path.
  EXPECT_TRUE(sink->contains("Can't read the status of " + (dir / "self").string()));
}

// Only the shape is checked, since the volumes depend on the machine: an array of objects whose
// values are all strings, the same for the local user.
TEST_F(HostActions, AvailableDrivesAreVolumeRecords) {
  const nlohmann::json drives = action("available_drives")["drives"];
  ASSERT_TRUE(drives.is_array());
  for (const auto& drive : drives) {
    ASSERT_TRUE(drive.is_object());
    for (const auto& item : drive.items()) EXPECT_TRUE(item.value().is_string()) << item.key();
  }
  EXPECT_EQ(action("available_drives", "local")["drives"], drives);
  EXPECT_EQ(action("available_drives", "viewer"), plain);
}

// Hidden entries, .hidden and the .git folder, are not counted, nor is the 1000-byte file behind
// the link; the locked folder is unreadable unless the test runs as root.
TEST_F(HostActions, FolderSizeCountsVisibleFilesAndStopsAtItsLimits) {
  const fs::path tree = root.path() / "tree";
  write_bytes(tree / "a.txt", 10);
  write_bytes(tree / ".hidden", 5);
  write_bytes(tree / "X.app" / "b", 7);
  write_bytes(tree / "sub" / "deep" / "c", 4);
  write_bytes(tree / ".git" / "d", 100);
  write_bytes(root.path() / "outside" / "big", 1000);
  fs::create_symlink(root.path() / "outside", tree / "link");
  fs::create_directories(tree / "locked");
  write_bytes(tree / "locked" / "e", 50);
  ::chmod((tree / "locked").c_str(), 0);
  const bool root_user = ::geteuid() == 0;  // root reads the locked folder anyway

  struct row {
    std::string args;
    std::string user;
    nlohmann::json expected;
  };
  // Expected size 10 + 7 + 4 = 21, or 71 when root can also read the locked file's 50 bytes.
  const std::uint64_t size = 10 + 7 + 4 + (root_user ? 50 : 0);
  const std::uint64_t count = 2 + (root_user ? 1 : 0);
  const std::vector<row> table = {
      {"path=" + tree.string(), "admin", {{"build", 10202}, {"size", size}, {"file_count", count}}},
      {"path=" + tree.string() + "/a.txt",
       "local",
       {{"build", 10202}, {"size", 10}, {"file_count", 1}}},
      {"path=" + tree.string() + "/missing",
       "admin",
       {{"build", 10202}, {"size", 0}, {"file_count", 0}}},
      {"", "admin", {{"build", 10202}, {"message", "Missing path"}}},
      {"path=" + tree.string(), "viewer", plain},
  };
  for (const row& r : table)
    EXPECT_EQ(action("folder-size&" + r.args, r.user), r.expected) << r.args;

  // build_webui rebuilds the web UI with new walk options; an entry bound of 3 stops the walk
  // early, so the answer is partial with at most the full size.
  build_webui([&](marrowin_webui::options& o) {
    o.folder_walks.walk = {3, std::chrono::seconds(10)};
  });
  const nlohmann::json capped = action("folder-size&path=" + tree.string());
  EXPECT_EQ(capped["partial"], true);
  EXPECT_LE(capped["size"].get<std::uint64_t>(), size);
  build_webui([&](marrowin_webui::options& o) {
    o.folder_walks.walk = {1000, std::chrono::milliseconds(0)};
  });
  EXPECT_EQ(action("folder-size&path=" + tree.string())["partial"], true);
  // The folders waiting to be walked are bounded as well.
  build_webui([&](marrowin_webui::options& o) {
    // The third bound caps the bytes of folders waiting to be walked at the tree's path length
    // plus 8, too little to queue its subfolders, so the walk is partial.
    o.folder_walks.walk = {1000, std::chrono::seconds(10), tree.string().size() + 8};
  });
  EXPECT_EQ(action("folder-size&path=" + tree.string())["partial"], true);
  ::chmod((tree / "locked").c_str(), 0700);
}

// A tree 20 folders deep with a file of one byte on each level, and a folder of
// 120 files and 30 folders.
class FolderWalkBounds : public HostActions {
 protected:
  // deep gets a 1-byte file "f" on each of 20 nested levels, deep/f, deep/d/f and so on; wide gets
  // 120 files of 10 bytes and 30 empty folders.
  FolderWalkBounds() {
    fs::path level = deep;
    for (int i = 0; i < 20; ++i, level /= "d") write_bytes(level / "f", 1);
    for (int i = 0; i < 120; ++i) write_bytes(wide / ("file" + std::to_string(i)), 10);
    for (int i = 0; i < 30; ++i) fs::create_directories(wide / ("folder" + std::to_string(i)));
  }
  // Roomy enough that only the limit under test is reached.
  static pelmo::session::walk_limits walk(std::size_t entries, std::size_t depth,
                                          std::size_t pending_bytes = 16 << 20) {
    // Ten minutes of time and the given entry, depth and pending-byte bounds, so each case reaches
    // only the one bound it tests.
    pelmo::session::walk_limits limits;
    limits.max_entries = entries;
    limits.max_time = std::chrono::minutes(10);
    limits.max_depth = depth;
    limits.max_bytes = pending_bytes;
    return limits;
  }
  // The brace form fills entries, time and bytes in that order and leaves the other bounds at
  // their defaults.
  static pelmo::session::walk_limits listed_within(
      std::size_t entries, std::size_t bytes,
      std::chrono::milliseconds time = std::chrono::minutes(10)) {
    return {entries, time, bytes};
  }

  const fs::path deep = root.path() / "deep";
  const fs::path wide = root.path() / "wide";
};

// Each case rebuilds the web UI with one bound tight: depth 5 on deep counts at most 6 files, 40
// entries on wide at most 40, a 2048-byte queue of waiting folders truncates wide without losing
// its 120 files, and zero time counts nothing.
TEST_F(FolderWalkBounds, FolderSizeStopsAtEachBoundAndSaysTruncated) {
  const std::size_t roomy = 1'000'000;
  const struct {
    const char* name;
    pelmo::session::walk_limits limits;
    fs::path tree;
    std::uint64_t max_files;  // at most this many counted
    bool truncated;
  } cases[] = {
      {"deep within bounds", walk(roomy, 64), deep, 20, false},
      {"wide within bounds", walk(roomy, 64), wide, 120, false},
      {"depth", walk(roomy, 5), deep, 6, true},
      {"entries", walk(40, 64), wide, 40, true},
      {"entries on the deep tree", walk(9, 64), deep, 9, true},
      {"folders waiting", walk(roomy, 64, 2048), wide, 120, true},
      {"time", {roomy, std::chrono::milliseconds(0)}, wide, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    build_webui([&](marrowin_webui::options& o) { o.folder_walks.walk = c.limits; });
    nlohmann::json answer = action("folder-size&path=" + c.tree.string());
    const std::uint64_t files = answer["file_count"].get<std::uint64_t>();
    EXPECT_LE(files, c.max_files);
    // Size must equal the counted files times the per-file size, 1 byte on deep and 10 on wide, so
    // a partial count never includes partial sizes.
    EXPECT_EQ(answer["size"].get<std::uint64_t>(), files * (c.tree == deep ? 1 : 10));
    // A truncated walk carries both truncated and partial; an untruncated one has no truncated key
    // at all.
    EXPECT_EQ(answer.value("truncated", false), c.truncated);
    EXPECT_EQ(answer.value("partial", false), c.truncated);
    EXPECT_EQ(answer.contains("truncated"), c.truncated);
    if (!c.truncated) {
      EXPECT_EQ(files, c.max_files);
    }
  }
  // The depth bound counts every level down to it.
  build_webui([&](marrowin_webui::options& o) { o.folder_walks.walk = walk(roomy, 5); });
  // The walk reaches deep/f and the five levels below it, so depth 5 counts 6 files.
  EXPECT_EQ(action("folder-size&path=" + deep.string())["file_count"], 6);
}

// The listing bounds are set on the platform itself, not on the web UI, and each of the two lists
// is bounded separately by entry count and by the bytes of its names and paths.
TEST_F(FolderWalkBounds, FolderContentsStopsAtEachBoundAndSaysTruncated) {
  const std::size_t roomy = 1'000'000;
  const std::string base = "foldercontents&folders=1&files=1&path=";
  const struct {
    const char* name;
    pelmo::session::walk_limits limits;
    std::size_t max_entries;  // in each of the two lists
    std::size_t max_bytes;    // of the names and paths of each list
    bool truncated;
  } cases[] = {
      {"within bounds", listed_within(roomy, roomy), 120, roomy, false},
      {"entries", listed_within(25, roomy), 25, roomy, true},
      {"bytes", listed_within(roomy, 600), roomy, 600, true},
      {"time", listed_within(roomy, roomy, std::chrono::milliseconds(0)), 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform.set_listing_limits(c.limits);
    nlohmann::json answer = action(base + wide.string());
    EXPECT_EQ(answer.value("truncated", false), c.truncated);
    EXPECT_EQ(answer.contains("truncated"), c.truncated);
    for (const char* key : {"subfolders", "subfiles"}) {
      SCOPED_TRACE(key);
      ASSERT_TRUE(answer[key].is_array());
      std::size_t bytes = 0;
      for (const auto& entry : answer[key]) {
        ASSERT_TRUE(entry.contains("name"));  // no mark among the entries
        bytes += entry["name"].get<std::string>().size() + entry["path"].get<std::string>().size();
      }
      // Both lists stay within the case's bounds; with zero time both come back empty.
      EXPECT_LE(answer[key].size(), c.max_entries);
      EXPECT_LE(bytes, c.max_bytes);
    }
    EXPECT_EQ(answer["meta"]["item_path"], wide.string());
    if (!c.truncated) {
      EXPECT_EQ(answer["subfiles"].size(), 120u);
      EXPECT_EQ(answer["subfolders"].size(), 30u);
    }
  }
}

// No walk may run and none may wait for a turn, so both walking actions answer busy on a folder,
// while folder-size on a single file is still answered.
TEST_F(FolderWalkBounds, WalksBeyondTheTurnsAreAnsweredBusy) {
  pelmo::webui::folder_walk_limits limits;
  limits.max_walks = 0;
  limits.turn_wait = std::chrono::milliseconds(0);
  build_webui([&](marrowin_webui::options& o) { o.folder_walks = limits; });
  const nlohmann::json busy = {{"build", 10202},
                               {"message", "Too many folder walks at once, try again"}};
  EXPECT_EQ(action("folder-size&path=" + wide.string()), busy);
  EXPECT_EQ(action("foldercontents&folders=1&files=1&path=" + wide.string()), busy);
  // A single file needs no walk.
  EXPECT_EQ(action("folder-size&path=" + (wide / "file0").string())["size"], 10);
}

// The script records its arguments, marks that it started, waits up to 400 × 0.05 s = 20 s for the
// release file, then prints its path.
TEST_F(HostActions, PickerRunsOneAtATime) {
  // A stand-in for the desktop's picker: it says it started, waits to be let go
  // (never longer than 20 s) and prints the chosen path.
  const std::string dir = root.path().string();
  {
    std::ofstream script(root.file("picker.sh"));
    script << "#!/bin/sh\n"
           << "echo \"$@\" > '" << dir << "/picker-args'\n"
           << "touch '" << dir << "/picker-started'\n"
           << "i=0\n"
           << "while [ ! -e '" << dir << "/picker-release' ] && [ $i -lt 400 ]; do\n"
           << "  sleep 0.05; i=$((i+1))\n"
           << "done\n"
           << "echo /chosen/place\n";
  }
  fs::permissions(root.file("picker.sh"), fs::perms::owner_all);
  // The fixture unset DISPLAY; the picker is run here with one set, and only for this test.
  scoped_env display("DISPLAY", ":77");

  EXPECT_EQ(action("show-fs-picker&type=Folder"),
            (nlohmann::json{{"build", 10202}, {"message", "invalid picker type"}}));
  EXPECT_EQ(action("show-fs-picker&type=folder", "viewer"), plain);
  EXPECT_FALSE(fs::exists(root.file("picker-started")));

  // The first picker runs on another thread and blocks until released; once its start mark
  // appears, any second request must be refused.
  auto first = std::async(std::launch::async,
                          [this] { return action("show-fs-picker&type=folder&ext=torrent"); });
  ASSERT_TRUE(eventually([&] { return fs::exists(root.file("picker-started")); }));
  // Refused even for another user and another picker type, since only one picker may be open at a
  // time.
  EXPECT_EQ(action("show-fs-picker&type=file", "local")["message"],
            "a path picker is already open");
  std::ofstream(root.file("picker-release")) << "go";
  EXPECT_EQ(first.get()["path"], "/chosen/place");
  std::ifstream args_file(root.file("picker-args"));
  std::string args;
  std::getline(args_file, args);
  EXPECT_EQ(args, "--file-selection --directory --file-filter=Torrent | *.torrent");
  // Closed again: the next request runs.
  EXPECT_EQ(action("show-fs-picker&type=save")["path"], "/chosen/place");
}

// Both failures post a notification of kind 9 at level 0 titled "Torrent Add Failed"; a numeric
// code is shown as "Error N", a text as it is, and each writes its own log line.
TEST_F(HostActions, AddFailuresAndStatisticsThroughTheBridge) {
  // A failure told by its number, as the web API's uploads tell it, and one told
  // in words, shown in them as the engine's failed adds are.
  const struct {
    std::function<void()> report;
    const char* text;
    const char* logged;
  } cases[] = {
      {[&] { bridge->report_add_error(5); }, "Error 5", "add torrent error code 5"},
      {[&] { bridge->report_add_failure("Connection refused"); }, "Connection refused",
       "add torrent error Connection refused"},
  };
  std::size_t count = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    c.report();
    const auto shown = notifier->notifications();
    ASSERT_EQ(shown.size(), ++count);
    EXPECT_EQ(shown.back().kind, 9);
    EXPECT_EQ(shown.back().level, 0);
    EXPECT_EQ(shown.back().title, "Torrent Add Failed");
    EXPECT_EQ(shown.back().text, c.text);
    EXPECT_TRUE(platform_sink->contains(c.logged));
  }

  // The resume store has not loaded its torrents: nothing is exported yet.
  nlohmann::json exported = {{"kept", 1}};
  // While the resume store has loaded no torrents, export_stats leaves the given object untouched
  // and logs why.
  bridge->export_stats(exported);
  EXPECT_EQ(exported, (nlohmann::json{{"kept", 1}}));
  EXPECT_TRUE(platform_sink->contains("No stats export - torrents not loaded, 0 pending"));
}

}  // namespace
}  // namespace pelmo::webui::webui_test
