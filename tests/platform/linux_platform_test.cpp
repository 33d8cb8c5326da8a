/*
 * Tests linux_platform in a sandbox: random uids, notification records through an attached
 * recording_notifier, and opening the web UI through an opener command. Launch pages keep the
 * launch code off the opener's command line. Also covered are autostart entries, the zenity
 * picker, posting to main_loop and listings. The fixture's options name an installed-looking
 * executable and, by default, an opener that does not exist. DISPLAY and WAYLAND_DISPLAY are
 * cleared, and tests that need a desktop set DISPLAY themselves. Child programs are small shell
 * scripts written into the sandbox; tests wait for the marker files they create, for at most 30
 * seconds.
 */
#include "platform/linux_platform.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/autostart.hpp"
#include "platform/folder_listing.hpp"
#include "platform/launch_page.hpp"
#include "platform/main_loop.hpp"
#include "platform/registry_key.hpp"
#include "tests/platform/platform_sandbox.hpp"

namespace pelmo::platform {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const installed_exe = "/opt/pelmo/bin/pelmo";
const char* const run_key = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// Waits for a file a child process makes; false when the deadline passes first.
bool wait_for_file(const std::string& path, std::chrono::seconds deadline) {
  // Polls every 10 ms and checks the deadline only after a miss, so a file already present returns
  // true at once.
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class LinuxPlatform : public ::testing::Test {
 protected:
  LinuxPlatform() {
    options.executable = installed_exe;
    options.opener_command = "/no/such/opener";
  }
  // The returned pointer lets the test read what the platform showed.
  std::shared_ptr<recording_notifier> attach(linux_platform& platform) {
    auto notifier = std::make_shared<recording_notifier>(sandbox.log);
    platform.attach_system_notifier(notifier, sandbox.log);
    return notifier;
  }

  platform_sandbox sandbox;
  // No desktop: nothing may reach a real notification server or picker.
  scoped_env no_display{"DISPLAY", nullptr};
  scoped_env no_wayland{"WAYLAND_DISPLAY", nullptr};
  // Tests change these before constructing a platform from them.
  linux_platform_options options;
};

// 32 lower-case hex digits with the version (4) and variant (8-b) digits of a random UUID.
bool is_random_uuid_text(const std::string& uid) {
  // The 32 digits have no dashes. Index 12 is the first digit of a dashed UUID's third group
  // (8+4), and index 16 the first digit of its fourth group (8+4+4).
  if (uid.size() != 32) return false;
  for (char c : uid)
    if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'a' || c > 'f')) return false;
  return uid[12] == '4' && std::string("89ab").find(uid[16]) != std::string::npos;
}

TEST_F(LinuxPlatform, NewUidIsARandomVersion4Uuid) {
  linux_platform platform(options);
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string uid = platform.new_uid();
    EXPECT_TRUE(is_random_uuid_text(uid)) << uid;
    seen.insert(uid);
  }
  // All 20 are different.
  EXPECT_EQ(seen.size(), 20u);
}

TEST_F(LinuxPlatform, NotificationsNeedANotifier) {
  linux_platform platform(options);
  // With no notifier, both calls fail and no record is kept.
  EXPECT_FALSE(platform.show_notification(0, "t", "x", 1, "", "", ""));
  EXPECT_FALSE(platform.set_tooltip("tip"));
  EXPECT_EQ(platform.notification_count(), 0u);
}

TEST_F(LinuxPlatform, NotificationRecordsAndIdentifiers) {
  linux_platform platform(options);
  auto notifier = attach(platform);
  // Attaching sets an initial tooltip.
  EXPECT_EQ(notifier->tooltip(), "Pelmora");
  EXPECT_TRUE(platform.show_notification(1, "Added", "a.iso", 1, "aa", "cat", "lab"));
  EXPECT_TRUE(platform.show_notification(1, "Done", "b\xff.iso", 2, "bb", "", ""));
  const auto shown = notifier->notifications();
  ASSERT_EQ(shown.size(), 2u);
  // Identifiers count up from 32771, one per notification shown.
  EXPECT_EQ(shown[0].identifier, 32771u);
  EXPECT_EQ(shown[1].identifier, 32772u);
  EXPECT_EQ(shown[1].kind, 2);
  EXPECT_EQ(shown[1].text, "b\xef\xbf\xbd.iso");  // invalid bytes become U+FFFD

  const notification_record first = platform.notification(32771);
  EXPECT_EQ(first.kind, 1);
  EXPECT_EQ(first.torrent_hash, "aa");
  EXPECT_EQ(first.category, "cat");
  EXPECT_EQ(first.label, "lab");
  EXPECT_TRUE(platform.remove_notification(32771));
  EXPECT_FALSE(platform.remove_notification(32771));
  // Both the exception type and its exact message are checked.
  try {
    platform.notification(32771);
    ADD_FAILURE() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "invalid map<K, T> key");
  }

  // A title that is not UTF-8 is refused before any record is made.
  EXPECT_THROW(platform.show_notification(0, "\xc3", "x", 1, "", "", ""), std::range_error);
  EXPECT_THROW(platform.set_tooltip("\xc3"), std::range_error);
  // One record left: 32772, after 32771 was removed.
  EXPECT_EQ(platform.notification_count(), 1u);

  // Nothing answers for a notification that could not be shown: no record stays.
  notifier->set_answer(notify_result::refused);
  // A refused notification returns false and keeps no record, while the tooltip still works.
  EXPECT_FALSE(platform.show_notification(0, "Removed", "c", 10, "cc", "", ""));
  EXPECT_EQ(platform.notification_count(), 1u);
  EXPECT_TRUE(platform.set_tooltip("busy"));
  // A queued one is answered later: its record stays for the click.
  notifier->set_answer(notify_result::queued);
  // Queued also returns false, but the record stays, so the count rises to 2.
  EXPECT_FALSE(platform.show_notification(2, "Later", "c", 2, "dd", "", ""));
  EXPECT_EQ(platform.notification_count(), 2u);
  EXPECT_EQ(platform.notification(notifier->notifications().back().identifier).torrent_hash, "dd");

  platform.detach_system_notifier();
  // After detaching, the platform is back to having no notifier.
  EXPECT_FALSE(platform.show_notification(0, "t", "x", 1, "", "", ""));
}

TEST_F(LinuxPlatform, IdentifiersWrapAndSkipHeldOnes) {
  // add returns the new identifier, or nullopt when none could be found.
  notification_records records;
  // Fills 1001 identifiers, 32771 through 33771, all still held.
  for (std::uint32_t expected = 32771; expected <= 33771; ++expected)
    ASSERT_EQ(records.add({}, nullptr), std::optional<std::uint32_t>(expected));
  EXPECT_TRUE(records.remove(32771));
  EXPECT_TRUE(records.remove(32773));
  // Identifiers come back round to the start; the freed 32771 is reused, then 32773, skipping the
  // held 32772.
  EXPECT_EQ(records.add({}, sandbox.log.get()), std::optional<std::uint32_t>(32771));
  EXPECT_EQ(records.add({}, sandbox.log.get()), std::optional<std::uint32_t>(32773));
  // Only held identifiers remain; add gives up after 10 tries and logs the identifier it reached.
  EXPECT_EQ(records.add({}, sandbox.log.get()), std::nullopt);
  EXPECT_TRUE(sandbox.sink->contains(
      "[error] Can't create notification record for identifier 32784 after 10 tries"));
  // Records nothing answered for are freed once older than any balloon lives.
  notification_records aged(std::chrono::seconds(0));
  for (int i = 0; i < 1100; ++i) ASSERT_TRUE(aged.add({}, nullptr).has_value());
  EXPECT_EQ(aged.size(), 1u);
  EXPECT_EQ(notification_kind_name(14), std::string("torrents_not_associated"));
  // An unknown kind is named "unspecified".
  EXPECT_EQ(notification_kind_name(99), std::string("unspecified"));
}

TEST_F(LinuxPlatform, BrowserFailureIsLoggedAndNotified) {
  linux_platform platform(options);
  auto notifier = attach(platform);
  // The opener does not exist, so the launch fails at once.
  platform.open_url("u", "p", "http://127.0.0.1:1/gui/index.html?v=1&localauth=u%3Asecretcode", "",
                    sandbox.log, true, false);
  EXPECT_TRUE(sandbox.sink->contains("[critical] Can't invoke browser for user interface - "));
  // The log tells where the web UI is, without the launch code.
  EXPECT_TRUE(sandbox.sink->contains("the web UI is at http://127.0.0.1:1/gui/index.html?v=1"));
  EXPECT_FALSE(sandbox.sink->contains("secretcode"));
  const auto shown = notifier->notifications();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "User Interface Failure");
  EXPECT_EQ(shown[0].text, "Can't launch default browser to display user interface");
  EXPECT_EQ(shown[0].kind, notification_kinds::failure_invoke_browser_ui);
  // A URL that is not UTF-8 throws before any notification is shown.
  EXPECT_THROW(platform.open_url("u", "p", "http://\xff/", "", sandbox.log, true, false),
               std::range_error);
  EXPECT_EQ(notifier->notifications().size(), 1u);
}

// Keeps each analytics event as one line of text. The mutex is needed because reports can come
// from the background thread that waits for the opener.
struct recorded_events : analytics_event_sink {
  std::mutex mutex;
  std::vector<std::string> events;
  void report_ga_event(bool non_interactive, const std::string& category, const std::string& action,
                       const std::string& label, bool value) override {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(std::to_string(non_interactive) + " " + category + " " + action + " " + label +
                     " " + std::to_string(value));
  }
};

// An "xdg-open" stand-in that starts and fails: its exit status is awaited in the
// background and the failure reported as a launch failure.
TEST_F(LinuxPlatform, AnOpenerThatFailsIsAFailedLaunch) {
  struct row {
    const char* script;
    bool failed;
  };
  // A nonzero exit counts as a failed launch; exit 0 does not.
  for (const row& r : {row{"exit 3", true}, row{"exit 0", false}}) {
    SCOPED_TRACE(r.script);
    const std::string opener = sandbox.file("xdg-open");
    // The script leaves a .ran marker, then exits with the row's status.
    std::ofstream(opener) << "#!/bin/sh\ntouch '" << opener << ".ran'\n" << r.script << "\n";
    ::chmod(opener.c_str(), 0755);
    fs::remove(opener + ".ran");
    options.opener_command = opener;
    auto events = std::make_shared<recorded_events>();
    std::promise<void> failed;
    std::vector<std::string> seen;
    {
      linux_platform platform(options);
      auto notifier = attach(platform);
      platform.set_analytics_reporter(events);
      // The observer runs once with "attempt" when the launch starts, and again with "failed"
      // after a nonzero exit; the promise wakes the test from the watcher's thread.
      platform.set_launch_observer([&](const std::string& url, bool launch_failed) {
        seen.push_back(url + (launch_failed ? " failed" : " attempt"));
        if (launch_failed) failed.set_value();
      });
      platform.open_url("u", "p", "http://127.0.0.1:1/gui/", "", sandbox.log, false, false);
      if (r.failed) {
        ASSERT_EQ(failed.get_future().wait_for(30s), std::future_status::ready);
        EXPECT_TRUE(
            sandbox.sink->contains("[critical] Can't invoke browser for user interface - exit "
                                   "status 3"));
        ASSERT_EQ(notifier->notifications().size(), 1u);
        EXPECT_EQ(notifier->notifications()[0].kind, notification_kinds::failure_invoke_browser_ui);
        // Exactly one analytics event, with both non_interactive and value printed as 1.
        EXPECT_EQ(events->events,
                  std::vector<std::string>{"1 kavri_startup launch_webui_manual kavri_startup 1"});
      } else {
        // On success, only the marker is awaited; no failure call may follow.
        EXPECT_TRUE(wait_for_file(opener + ".ran", 30s));
      }
    }
    // The platform is gone: every answer has arrived or been given up.
    EXPECT_EQ(seen.front(), "http://127.0.0.1:1/gui/ attempt");
    EXPECT_EQ(seen.size(), r.failed ? 2u : 1u);
  }
}

// Once the program's stop began nothing opens and nothing is told as a failed
// launch: the shutdown's start and a stop signal sent but not yet taken alike.
// (This test program holds the stop signals from its start, as the program does:
// see main_loop_test.cpp.)
TEST_F(LinuxPlatform, NothingOpensOnceTheStopBegan) {
  // This opener does nothing but leave a marker, so any run of it would show.
  const std::string opener = sandbox.file("xdg-open");
  std::ofstream(opener) << "#!/bin/sh\ntouch '" << opener << ".ran'\n";
  ::chmod(opener.c_str(), 0755);
  options.opener_command = opener;
  struct row {
    const char* name;
    void (*stop)();
  };
  const row rows[] = {
      {"the shutdown began", [] { main_loop::detach_signal_handlers(); }},
      {"a stop signal sent", [] { ::kill(::getpid(), SIGTERM); }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Holding the stop signals keeps the SIGTERM of the second row pending instead of ending this
    // test program.
    main_loop::hold_stop_signals();
    r.stop();
    {
      linux_platform platform(options);
      auto notifier = attach(platform);
      std::vector<std::string> observed;
      platform.set_launch_observer([&](const std::string& u, bool) { observed.push_back(u); });
      platform.open_url("u", "p", "http://127.0.0.1:1/gui/", "", sandbox.log, true, false);
      // launch_url must return false without calling its failure callback.
      EXPECT_FALSE(platform.launch_url("http://127.0.0.1:1/", [](const std::string& why) {
        ADD_FAILURE() << "told as failed: " << why;
      }));
      EXPECT_TRUE(observed.empty());
      EXPECT_TRUE(notifier->notifications().empty());
      EXPECT_TRUE(sandbox.sink->contains("Not opening the web UI: the program is stopping"));
    }
    // The signal is taken, as the program's watcher does.
    main_loop loop([](std::uint32_t, std::uintptr_t, std::intptr_t) { return std::intptr_t{0}; });
    loop.install_signal_handlers();
    main_loop::remove_signal_handlers();
  }
  // Never started: no child could make the file later.
  EXPECT_FALSE(fs::exists(opener + ".ran"));
  // Signals are held again and none is pending, so this time the opener runs.
  main_loop::hold_stop_signals();
  linux_platform platform(options);
  platform.open_url("u", "p", "http://127.0.0.1:1/gui/", "", sandbox.log, true, false);
  EXPECT_TRUE(wait_for_file(opener + ".ran", 30s));
  EXPECT_TRUE(sandbox.sink->contains("Starting the browser opener " + opener));
}

// The web UI's URL carries a launch code, and every local user can read an
// opener's command line: the opener gets a page only this user can read, which
// leads the browser on.
TEST_F(LinuxPlatform, TheOpenerNeverSeesTheLaunchCode) {
  const std::string opener = sandbox.file("xdg-open");
  const std::string seen = sandbox.file("opener-command-line");
  // The script writes its own /proc command line, with NUL separators turned into spaces, to a
  // .part file and then renames it, so the test never reads half-written text.
  std::ofstream(opener) << "#!/bin/sh\ntr '\\0' ' ' </proc/$$/cmdline >'" << seen << ".part'\nmv '"
                        << seen << ".part' '" << seen << "'\n";
  ::chmod(opener.c_str(), 0755);
  options.opener_command = opener;
  // A 32-character code that the opener's command line must not contain.
  const std::string code = "0123456789abcdef0123456789abcdef";
  const std::string url = "http://127.0.0.1:38565/gui/index.html?v=1&localauth=localapi1%3A" + code;
  std::string page_url;
  {
    linux_platform platform(options);
    attach(platform);
    std::vector<std::string> observed;
    platform.set_launch_observer([&](const std::string& u, bool) { observed.push_back(u); });
    platform.open_url("localapi1", code, url, "", sandbox.log, true, false);
    ASSERT_TRUE(wait_for_file(seen, 30s));
    const std::string command_line = file_text(seen);
    EXPECT_EQ(command_line.find(code), std::string::npos) << command_line;
    EXPECT_EQ(command_line.find("localauth"), std::string::npos) << command_line;
    // The launch is still told with the address it leads to.
    EXPECT_EQ(observed, std::vector<std::string>{url});

    const std::string prefix = "file://";
    const std::size_t at = command_line.find(prefix);
    ASSERT_NE(at, std::string::npos) << command_line;
    page_url = command_line.substr(at, command_line.find(' ', at) - at);
    const std::string page = page_url.substr(prefix.size());
    // Pages sit in appdata/Pelmora/launch inside the sandbox, with mode 0600 inside a 0700 folder.
    EXPECT_EQ(fs::path(page).parent_path(), fs::path(sandbox.file("appdata/Pelmora/launch")));
    struct stat st {};
    ASSERT_EQ(::lstat(page.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::lstat(fs::path(page).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    const std::string html = file_text(page);
    // Inside the HTML attribute, & is written as &amp;.
    const std::string escaped =
        "http://127.0.0.1:38565/gui/index.html?v=1&amp;localauth=localapi1%3A" + code;
    EXPECT_NE(html.find("<meta http-equiv=\"refresh\" content=\"0; url=" + escaped + "\">"),
              std::string::npos)
        << html;
    EXPECT_NE(html.find("<a href=\"" + escaped + "\">"), std::string::npos) << html;
    EXPECT_FALSE(sandbox.sink->contains("Can't invoke browser"));
  }
  // The pages go with the program.
  EXPECT_FALSE(fs::exists(page_url.substr(7)));
}

TEST(LaunchPage, AddressesAreLoggedWithoutTheLaunchCode) {
  struct row {
    const char* url;
    const char* logged;
  };
  // The code is removed whether localauth comes first or later in the query or sits in the
  // fragment. A parameter whose name only contains localauth is kept.
  const row rows[] = {
      {"http://127.0.0.1:38565/gui/index.html?v=1&localauth=u%3Ac",
       "http://127.0.0.1:38565/gui/index.html?v=1"},
      {"http://127.0.0.1:1/gui/index.html?localauth=u%3Ac", "http://127.0.0.1:1/gui/index.html"},
      {"http://127.0.0.1:1/gui/index.html?localauth=u%3Ac&v=1",
       "http://127.0.0.1:1/gui/index.html?v=1"},
      {"https://webui.example/gui/index.html?v=1#localauth=u%3Ac",
       "https://webui.example/gui/index.html?v=1"},
      {"http://127.0.0.1:1/gui/?xlocalauth=1", "http://127.0.0.1:1/gui/?xlocalauth=1"},
      {"http://127.0.0.1:1/gui/", "http://127.0.0.1:1/gui/"},
  };
  for (const row& r : rows) EXPECT_EQ(address_without_launch_code(r.url), r.logged) << r.url;
}

TEST(LaunchPage, NothingInTheAddressEndsTheAttribute) {
  // Characters that could end the attribute, quotes and backslash are percent-encoded, & becomes
  // &amp;, and UTF-8 and newline bytes are percent-encoded one byte at a time.
  struct {
    const char* url;
    const char* address;
  } cases[] = {
      {"http://h/?a=1&b=2#x", "http://h/?a=1&amp;b=2#x"},
      {"http://h/\"><script>'`\\ x", "http://h/%22%3E%3Cscript%3E%27%60%5C%20x"},
      {"http://h/\xc3\xa9\n", "http://h/%C3%A9%0A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string html = launch_page_html(c.url);
    EXPECT_NE(html.find(std::string("content=\"0; url=") + c.address + "\">"), std::string::npos)
        << html;
    EXPECT_NE(html.find(std::string("<a href=\"") + c.address + "\">"), std::string::npos) << html;
  }
}

TEST(LaunchPage, PagesAreRemovedOnceOld) {
  loopback::temp_folder root;
  const std::string folder = root.file("pages");
  std::string first;
  {
    // Writing a page removes pages older than 60 seconds, and destroying launch_pages removes the
    // rest.
    launch_pages pages(folder, std::chrono::seconds(60));
    std::error_code ec;
    first = pages.write("http://127.0.0.1:1/", ec).substr(7);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(fs::exists(first));
    // Backdated by 2 minutes, beyond the 60 seconds pages are kept.
    fs::last_write_time(first, fs::file_time_type::clock::now() - std::chrono::minutes(2));
    const std::string second = pages.write("http://127.0.0.1:2/", ec).substr(7);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_FALSE(fs::exists(first)) << "older than it is kept";
    EXPECT_TRUE(fs::exists(second));
    first = second;
  }
  EXPECT_FALSE(fs::exists(first));
  // A folder that is not ours, or a link, takes no page.
  fs::create_directory(root.file("real"));
  fs::create_directory_symlink(root.file("real"), root.file("link"));
  // A folder given as a link refuses writing: the result is empty with permission_denied, and the
  // real folder stays empty.
  launch_pages linked(root.file("link"));
  std::error_code ec;
  EXPECT_EQ(linked.write("http://127.0.0.1:1/", ec), "");
  EXPECT_EQ(ec, std::make_error_code(std::errc::permission_denied));
  EXPECT_TRUE(fs::is_empty(root.file("real")));
}

TEST_F(LinuxPlatform, AutostartEntryAppearsAndDisappears) {
  linux_platform platform(options);
  const std::string entry = sandbox.home() + "/.config/autostart/pelmo.desktop";
  EXPECT_EQ(autostart_entry_path(), entry);

  // Writes both a Run registry value and an autostart desktop entry.
  platform.set_autostart(true);
  EXPECT_EQ(read_registry_string(registry::root::current_user, run_key, "pelmo"),
            "\"/opt/pelmo/bin/pelmo\" /MINIMIZED");
  EXPECT_NE(file_text(entry).find("\nExec=/opt/pelmo/bin/pelmo /MINIMIZED\n"), std::string::npos);

  // A stored value that asks to hide (any letter case) keeps asking.
  {
    registry_key key(registry::root::current_user, run_key);
    ASSERT_EQ(key.open(registry_writing), registry_result::done);
    // An older value that asks to hide, in lower case and with another path.
    ASSERT_EQ(key.set_value("pelmo", "\"/old/pelmo\" /hide"), registry_result::done);
  }
  platform.set_autostart(true);
  // The hide request is kept as /HIDE ahead of /MINIMIZED, with the current executable.
  EXPECT_EQ(read_registry_string(registry::root::current_user, run_key, "pelmo"),
            "\"/opt/pelmo/bin/pelmo\" /HIDE /MINIMIZED");
  EXPECT_NE(file_text(entry).find("\nExec=/opt/pelmo/bin/pelmo /HIDE /MINIMIZED\n"),
            std::string::npos);
  // Repeating the call does not add a second /HIDE.
  platform.set_autostart(true);
  EXPECT_EQ(read_registry_string(registry::root::current_user, run_key, "pelmo"),
            "\"/opt/pelmo/bin/pelmo\" /HIDE /MINIMIZED");

  platform.set_autostart(false);
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(read_registry_string(registry::root::current_user, run_key, "pelmo"), "");
  // A second removal, with nothing left to remove, must still pass.
  platform.set_autostart(false);  // nothing left to remove

  // A file of that name the user made is not ours to remove.
  std::ofstream(entry) << "[Desktop Entry]\nExec=mine\n";
  platform.set_autostart(false);
  EXPECT_EQ(file_text(entry), "[Desktop Entry]\nExec=mine\n");
}

TEST_F(LinuxPlatform, AutostartQuotesAnExecutableWithBlanks) {
  // A path with a blank must appear quoted in the Exec line.
  options.executable = "/opt/my apps/pelmo";
  linux_platform platform(options);
  platform.set_autostart(true);
  EXPECT_NE(file_text(autostart_entry_path()).find("\nExec=\"/opt/my apps/pelmo\" /MINIMIZED\n"),
            std::string::npos);
}

TEST_F(LinuxPlatform, PickerCommandLine) {
  // Kind 1 selects a folder; with no filters, a single catch-all filter is added.
  EXPECT_EQ(path_picker::command_line("zenity", 1, {}),
            (std::vector<std::string>{"zenity", "--file-selection", "--directory",
                                      "--file-filter=All | *"}));
  // Kind 2 is a save dialog, and each label/extension pair becomes "Label | *.ext".
  EXPECT_EQ(path_picker::command_line("zenity", 2, {{"Torrents", "torrent"}, {"Text", "txt"}}),
            (std::vector<std::string>{"zenity", "--file-selection", "--save",
                                      "--file-filter=Torrents | *.torrent",
                                      "--file-filter=Text | *.txt"}));
}

TEST_F(LinuxPlatform, PickerWithoutZenityOrDesktopIsCancelled) {
  {
    // Without a desktop session, pick_path returns empty.
    linux_platform platform(options);  // no desktop session
    EXPECT_EQ(platform.pick_path(0, {}), "");
  }
  scoped_env display("DISPLAY", ":99");
  options.picker_command = "no-such-zenity-program";
  linux_platform platform(options);
  // A picker program that can't be started also gives an empty path.
  EXPECT_EQ(platform.pick_path(1, {}), "");
  // A filter label that is not UTF-8 throws.
  EXPECT_THROW(platform.pick_path(0, {{"bad\xff", "txt"}}), std::range_error);
}

TEST_F(LinuxPlatform, OnePickerAtATime) {
  // A stand-in picker that says when it is open and answers when released.
  const std::string script = sandbox.file("picker.sh");
  // The script marks started, then waits for release for at most 600 × 0.05 s = 30 s, and prints
  // one path.
  std::ofstream(script) << "#!/bin/sh\n"
                        << "touch '" << sandbox.file("started") << "'\n"
                        << "i=0\n"
                        << "while [ ! -e '" << sandbox.file("release")
                        << "' ] && [ $i -lt 600 ]; do\n"
                        << "  sleep 0.05; i=$((i+1))\n"
                        << "done\n"
                        << "echo /picked/path.torrent\n";
  ::chmod(script.c_str(), 0700);
  scoped_env display("DISPLAY", ":99");
  options.picker_command = script;
  linux_platform platform(options);
  attach(platform);

  // The first picker runs on another thread and stays open until release exists.
  auto first = std::async(std::launch::async, [&] { return platform.pick_path(0, {}); });
  ASSERT_TRUE(wait_for_file(sandbox.file("started"), 30s));
  // A second request while the first is open is refused at once with an empty path.
  EXPECT_EQ(platform.pick_path(0, {}), "");
  EXPECT_TRUE(sandbox.sink->contains("A path picker is already open; request refused"));
  std::ofstream(sandbox.file("release"));
  EXPECT_EQ(first.get(), "/picked/path.torrent");

  // Free again once the first one answered.
  fs::remove(sandbox.file("started"));
  EXPECT_EQ(platform.pick_path(0, {}), "/picked/path.torrent");
}

TEST_F(LinuxPlatform, RestartAndUpdateArePostedToTheMainLoop) {
  linux_platform platform(options);
  // No loop is attached, so posting returns 0.
  EXPECT_EQ(platform.post_restart(), 0);  // no loop yet
  std::vector<std::uint32_t> received;
  main_loop loop([&received](std::uint32_t msg, std::uintptr_t, std::intptr_t) -> std::intptr_t {
    received.push_back(msg);
    return 0;
  });
  {
    // The attachment ties the loop to the platform for this scope only.
    const main_loop_attachment attached(platform, loop);
    EXPECT_EQ(platform.post_restart(), 1);
    EXPECT_EQ(platform.post_launch_update(), 1);
    // quit is queued after both posts, so run delivers both messages, in posting order, before
    // returning 0.
    loop.quit(0);
    EXPECT_EQ(loop.run(), 0);
    EXPECT_EQ(received, (std::vector<std::uint32_t>{0x8000 + 2, 0x8000 + 1004}));
    // After run has ended, posting fails even though the loop is still attached.
    EXPECT_EQ(platform.post_restart(), 0);  // the loop has ended
  }
  EXPECT_EQ(platform.post_launch_update(), 0);  // detached
}

TEST_F(LinuxPlatform, ListingsGoThroughThePlatform) {
  linux_platform platform(options);
  fs::create_directories(sandbox.file("tree/sub"));
  // Folders only, so the tree lists just sub.
  const auto records = platform.list_folder(sandbox.file("tree"), true, false);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].at("name"), "sub");
  // The platform's volumes equal the default mountinfo listing.
  EXPECT_EQ(platform.list_volumes(), list_volumes_sorted());
}

}  // namespace

}  // namespace pelmo::platform
