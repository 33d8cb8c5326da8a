/*
 * Exercises the single-instance start-up: a start takes a lock in its data folder, and when
 * another process already holds it, it sends its argument over a Unix socket as a frame and waits
 * for a one-byte answer. The running instance's receiver thread checks each frame and passes
 * accepted payloads to a deliver callback. Real single_instance objects run against temp folders,
 * and raw frames are also written straight to the socket. Forked children leave stale locks and
 * sockets behind. A start calls ensure first and only then start_listening. The file also covers
 * deliver_to_main_loop, the add_torrents.txt carry-over file and the APPDATA working-folder
 * switch.
 */
#include "app/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/main_loop.hpp"
#include "session/data_paths.hpp"
#include "tests/support/loopback_swarm.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/test_log_sink.hpp"

namespace pelmo::app {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using strings = std::vector<std::string>;

// Quick retries so that waiting tests stay short.
single_instance::options fast_options() {
  // 300 attempts at 5 ms apart give about 1.5 s of retrying, not counting answer waits. Both
  // timeouts are 2 s, the same as the poll in send_raw.
  single_instance::options o;
  o.attempts = 300;
  o.retry_delay = 5ms;
  o.answer_timeout = 2000ms;
  o.frame_timeout = 2000ms;
  return o;
}

// Collects what the running instance was handed, from its receiver thread.
class delivery_recorder {
 public:
  // The callback appends under the mutex and wakes any waiter. It always returns true, so the
  // receiver treats every payload it reaches as taken.
  single_instance::deliver_fn deliver() {
    return [this](const copydata_payload& p) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_payloads.push_back(p);
      m_changed.notify_all();
      return true;
    };
  }
  // Returns a copy, so callers can inspect it without holding the lock while the receiver thread
  // keeps appending.
  std::vector<copydata_payload> payloads() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_payloads;
  }
  bool wait_for_count(std::size_t n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, 5s, [&] { return m_payloads.size() >= n; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<copydata_payload> m_payloads;
};

// The header is eight bytes: the code and then the length, each written least significant byte
// first. For example, code 5 with length 3 becomes 05 00 00 00 03 00 00 00 followed by "abc". The
// length is taken as given and not from the text, so a header can claim more or fewer bytes than
// follow.
std::string frame(std::uint32_t code, std::uint32_t length, const std::string& text) {
  std::string out(8, '\0');
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<char>(code >> (8 * i));
    out[4 + i] = static_cast<char>(length >> (8 * i));
  }
  return out + text;
}

sockaddr_un address_of(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Copying at most size-1 bytes into the zeroed struct leaves the last byte zero, so an over-long
  // path is cut short but stays terminated.
  std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  return a;
}

// Sends raw bytes to the listener and returns its answer byte, -1 when it closed
// without one, nullopt when nothing came within two seconds.
std::optional<int> send_raw(const std::string& socket_path, const std::string& bytes,
                            bool close_writing = false) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un a = address_of(socket_path);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    ADD_FAILURE() << "cannot connect to " << socket_path;
    return std::nullopt;
  }
  // Empty bytes means nothing is sent at all, which models a sender that connects and stays
  // silent.
  if (!bytes.empty()) {
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Closing the writing side lets the listener see end of stream at once, so a short frame fails
  // without waiting for the frame timeout.
  if (close_writing) ::shutdown(fd, SHUT_WR);
  pollfd p{fd, POLLIN, 0};
  std::optional<int> result;
  // The descriptor becomes readable both when a reply byte arrives and when the listener closes.
  // recv returning 0 or an error maps to -1, while a poll timeout leaves the result empty.
  if (::poll(&p, 1, 2000) == 1) {
    unsigned char reply = 0;
    result = ::recv(fd, &reply, 1, 0) == 1 ? int{reply} : -1;
  }
  ::close(fd);
  return result;
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // The 07777 mask drops the file-type bits and keeps permissions plus setuid, setgid and sticky,
  // so a directory compares equal to 0700 only with none of those extra bits set.
  return st.st_mode & 07777;
}

class single_instance_test : public ::testing::Test {
 protected:
  // The folder is not created here. Most tests leave that to single_instance, and the ones that
  // need given permissions create it themselves.
  std::string folder() const { return m_root.file("run"); }
  std::string write_torrent_file(const std::string& name) {
    const std::string path = m_root.file(name);
    // The content only has to exist as a regular file, since acceptance checks look at the path,
    // not at parsing.
    std::ofstream(path) << "d4:infod4:name1:xee";
    return path;
  }

  loopback::temp_folder m_root{"pelmo-si"};
};

TEST(is_torrent_argument, checks_suffix_and_magnet_prefix_without_case) {
  // The suffix is matched without case, even at the end of a URL. A magnet link needs the
  // "magnet:?" prefix; "magnet:" without '?' is not enough.
  const std::pair<const char*, bool> cases[] = {
      {"a.torrent", true},
      {"/home/me/A.TORRENT", true},
      {".torrent", true},
      {"MAGNET:?xt=urn:btih:00", true},
      {"magnet:?", true},
      {"magnet:xt=urn:btih:00", false},
      {"a.torrent.txt", false},
      {"a.torren", false},
      {"", false},
      {"http://host/file.torrent", true},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_torrent_argument(text), expected) << text;
}

TEST(make_handover, hands_over_only_a_single_torrent) {
  // Only suffix and prefix matches survive the filter, in their original order.
  EXPECT_EQ(torrent_arguments({"a.torrent", "notes.txt", "magnet:?x", "magnet:x"}),
            (strings{"a.torrent", "magnet:?x"}));

  // Zero arguments and two arguments both turn into a plain show-ui request with empty text. Only
  // exactly one argument is carried over.
  const copydata_payload none = make_handover({});
  EXPECT_EQ(none.code, handover_show_ui);
  EXPECT_EQ(none.text, "");
  const copydata_payload one = make_handover({"/x/a.torrent"});
  // Here the code is checked against its literal value rather than the named constant used
  // elsewhere.
  EXPECT_EQ(one.code, 0xA71CA770u);
  EXPECT_EQ(one.text, "/x/a.torrent");
  const copydata_payload two = make_handover({"/x/a.torrent", "magnet:?b"});
  EXPECT_EQ(two.code, handover_show_ui);
  EXPECT_EQ(two.text, "");
}

TEST_F(single_instance_test, acceptable_handovers_are_links_and_existing_torrent_files) {
  const std::string file = write_torrent_file("good.torrent");
  fs::create_directory(m_root.file("folder.torrent"));
  // A 0xff byte can never occur in valid UTF-8, so this name is on disk but not valid UTF-8.
  const std::string not_utf8 = m_root.file("bad\xff.torrent");
  std::ofstream(not_utf8) << "x";
  const struct {
    std::uint32_t code;
    std::string text;
    bool accepted;
  } cases[] = {
      {handover_add_torrent, file, true},
      {handover_add_torrent, "MAGNET:?xt=urn:btih:00", true},
      {handover_add_torrent, "magnet:xt=urn:btih:00", false},
      {handover_add_torrent, "", false},
      // The instance reports a missing file as at its own start.
      {handover_add_torrent, m_root.file("missing.torrent"), true},
      {handover_add_torrent, "/dev/null/x.torrent", true},
      {handover_add_torrent, m_root.file("folder.torrent"), false},
      {handover_add_torrent, "good.torrent", false},  // relative: whose folder?
      {handover_add_torrent, "http://host/a.torrent", true},
      {handover_add_torrent, "HTTPS://host/get?id=1", true},
      {handover_add_torrent, "ftp://host/a.torrent", false},
      {handover_add_torrent, "http:/host/a.torrent", false},
      {handover_add_torrent, not_utf8, false},
      {handover_add_torrent, std::string("magnet:?a\0b", 11), false},
      {handover_show_ui, "anything", true},
      {7, "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_acceptable_handover({c.code, c.text}), c.accepted) << c.code << " " << c.text;
  }
}

TEST(single_instance_folder, prefers_the_runtime_folder) {
  loopback::temp_folder root("pelmo-si");
  scoped_env appdata("APPDATA", root.path().c_str());
  {
    scoped_env runtime("XDG_RUNTIME_DIR", "/run/user/4242");
    // A runtime folder is used only when it is set to an absolute path, with the application's own
    // subfolder appended.
    EXPECT_EQ(single_instance_folder(), "/run/user/4242/pelmo");
  }
  // Unset, empty and relative values all fall back to the data folder.
  for (const char* value : {static_cast<const char*>(nullptr), "", "relative/run"}) {
    scoped_env runtime("XDG_RUNTIME_DIR", value);
    EXPECT_EQ(single_instance_folder(), pelmo::session::app_data_dir())
        << (value ? value : "(unset)");
  }
}

TEST_F(single_instance_test, second_start_hands_its_torrent_to_the_first) {
  const std::string torrent = write_torrent_file("a.torrent");
  // Two objects in one process are enough: the second finds the lock already taken by the first.
  single_instance first(folder(), fast_options());
  single_instance second(folder(), fast_options());
  ASSERT_TRUE(first.ensure(make_handover({})));
  EXPECT_TRUE(first.owns_lock());
  EXPECT_FALSE(first.setup_error());

  delivery_recorder recorder;
  std::error_code ec;
  ASSERT_TRUE(first.start_listening(recorder.deliver(), ec)) << ec.message();

  // False tells this start to end, because its argument went to the running instance.
  EXPECT_FALSE(second.ensure(make_handover({torrent})));
  EXPECT_FALSE(second.owns_lock());
  EXPECT_FALSE(second.ensure(make_handover({torrent, "magnet:?xt=urn:btih:00"})));

  const auto got = recorder.payloads();
  // Both payloads are recorded by the time ensure returns, because the answer byte is sent only
  // after deliver has run.
  ASSERT_EQ(got.size(), 2u) << "the sender waits for the answer";
  EXPECT_EQ(got[0].code, handover_add_torrent);
  EXPECT_EQ(got[0].text, torrent);
  EXPECT_EQ(got[1].code, handover_show_ui);
  EXPECT_EQ(got[1].text, "");
}

// One data folder, one instance: a start whose runtime folder differs (none at
// all under cron or su) finds the lock in the data folder and the socket the
// running instance named there.
TEST_F(single_instance_test, starts_with_other_runtime_folders_meet_at_the_data_folder) {
  const std::string data = m_root.file("data");
  // This constructor takes the data folder and the runtime folder separately. The lock lives in
  // the data folder, and the socket's name is found through it.
  single_instance first(data, m_root.file("run-a"), fast_options());
  ASSERT_TRUE(first.ensure(make_handover({})));
  delivery_recorder recorder;
  std::error_code ec;
  ASSERT_TRUE(first.start_listening(recorder.deliver(), ec)) << ec.message();
  EXPECT_EQ(fs::path(first.lock_path()).parent_path(), fs::path(data));

  // One start uses a different runtime folder and one uses the data folder itself. Both must reach
  // the running instance rather than start a second one.
  for (const std::string& runtime : {m_root.file("run-b"), data}) {
    SCOPED_TRACE(runtime);
    single_instance second(data, runtime, fast_options());
    EXPECT_FALSE(second.ensure(make_handover({"magnet:?xt=urn:btih:01"})));
    EXPECT_FALSE(second.owns_lock());
  }
  EXPECT_EQ(recorder.payloads().size(), 2u);

  // Another data folder is another instance, also beside the same runtime folder.
  single_instance other(m_root.file("data-2"), m_root.file("run-a"), fast_options());
  EXPECT_TRUE(other.ensure(make_handover({})));
  EXPECT_NE(other.socket_path(), first.socket_path());
}

TEST_F(single_instance_test, files_are_private_to_the_user) {
  fs::create_directories(folder());
  // The folder is created 0755 beforehand to show that ensure narrows an existing folder, not only
  // a new one, to 0700.
  fs::permissions(folder(), fs::perms(0755));
  single_instance first(folder(), fast_options());
  ASSERT_TRUE(first.ensure(make_handover({})));
  delivery_recorder recorder;
  std::error_code ec;
  ASSERT_TRUE(first.start_listening(recorder.deliver(), ec));
  EXPECT_EQ(mode_of(folder()), 0700u);
  EXPECT_EQ(mode_of(first.lock_path()), 0600u);
  EXPECT_EQ(mode_of(first.socket_path()), 0600u);
}

// A data folder reached through a link is still one folder: starts by either
// name, with the socket beside the lock or in a runtime folder, meet one instance.
TEST_F(single_instance_test, a_linked_data_folder_runs_one_instance) {
  const std::string real = m_root.file("elsewhere");
  fs::create_directory(real);
  fs::create_directory_symlink(real, folder());
  single_instance first(folder(), fast_options());
  ASSERT_TRUE(first.ensure(make_handover({})));
  EXPECT_FALSE(first.setup_error());
  // The lock path names the folder the link points to, so starts made through either name share
  // one lock.
  EXPECT_EQ(first.lock_path(), real + "/pelmo4823DF041B09.lock");
  delivery_recorder recorder;
  std::error_code ec;
  ASSERT_TRUE(first.start_listening(recorder.deliver(), ec)) << ec.message();

  struct {
    std::string data;
    std::string runtime;
  } starts[] = {{folder(), folder()}, {real, real}, {folder(), m_root.file("run-b")}};
  for (const auto& start : starts) {
    SCOPED_TRACE(start.data + " " + start.runtime);
    single_instance second(start.data, start.runtime, fast_options());
    EXPECT_FALSE(second.ensure(make_handover({"magnet:?xt=urn:btih:01"})));
    EXPECT_FALSE(second.owns_lock());
    EXPECT_FALSE(second.setup_error());
  }
  EXPECT_EQ(recorder.payloads().size(), 3u);
}

// Without the lock nothing keeps a second instance off the data folder: the
// start does not run.
TEST_F(single_instance_test, a_folder_that_cannot_hold_the_lock_refuses_the_start) {
  std::ofstream(m_root.file("plain")) << "x";
  fs::create_symlink(m_root.file("plain"), folder());
  // These are a regular file, a link to that file, and a path below a file. No lock can be made in
  // any of them.
  for (const std::string& data : {m_root.file("plain"), folder(), m_root.file("plain/sub")}) {
    SCOPED_TRACE(data);
    single_instance start(data, fast_options());
    EXPECT_FALSE(start.ensure(make_handover({})));
    // setup_error separates this refusal from a handover, which also returns false but without an
    // error.
    EXPECT_TRUE(start.setup_error());
    EXPECT_FALSE(start.owns_lock());
    std::error_code ec;
    // Without the lock, listening is refused as well.
    EXPECT_FALSE(start.start_listening([](const copydata_payload&) { return true; }, ec));
  }
}

TEST_F(single_instance_test, receiver_rechecks_the_torrent_argument) {
  const std::string torrent = write_torrent_file("b.torrent");
  single_instance first(folder(), fast_options());
  ASSERT_TRUE(first.ensure(make_handover({})));
  delivery_recorder recorder;
  std::error_code ec;
  ASSERT_TRUE(first.start_listening(recorder.deliver(), ec));
  const std::string socket = first.socket_path();

  // An answer of 0 means refused and 1 means accepted. Here an absolute path without the .torrent
  // suffix, a relative name and an empty text are each refused, and nothing is delivered.
  EXPECT_EQ(send_raw(socket, frame(handover_add_torrent, 12, "/etc/passwd\n")), 0);
  EXPECT_EQ(send_raw(socket, frame(handover_add_torrent, 9, "b.torrent")), 0);
  EXPECT_EQ(send_raw(socket, frame(handover_add_torrent, 0, "")), 0);
  EXPECT_TRUE(recorder.payloads().empty());

  // The text ends at its first zero; other codes carry no text.
  const std::string with_zero = torrent + std::string(1, '\0') + "junk";
  // The declared length covers the zero and "junk". The text is cut at the zero, leaving the
  // torrent path, which is accepted.
  EXPECT_EQ(send_raw(socket, frame(handover_add_torrent,
                                   static_cast<std::uint32_t>(with_zero.size()), with_zero)),
            1);
  // Code 5 is accepted, but its three text bytes are dropped, so it is delivered with empty text.
  EXPECT_EQ(send_raw(socket, frame(5, 3, "abc")), 1);
  const auto got = recorder.payloads();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].text, torrent);
  EXPECT_EQ(got[1].code, 5u);
  EXPECT_EQ(got[1].text, "");

  // A second start whose argument fails the check ends as well.
  fs::create_directories(m_root.file("dir.torrent"));
  single_instance second(folder(), fast_options());
  // A directory named .torrent fails the check, yet ensure still returns false and nothing reaches
  // the recorder.
  EXPECT_FALSE(second.ensure({handover_add_torrent, m_root.file("dir.torrent")}));
  EXPECT_EQ(recorder.payloads().size(), 2u);
}

TEST_F(single_instance_test, receiver_caps_the_text_length) {
  auto options = fast_options();
  // With the cap at 100 bytes of text, a frame claiming 101 is already too long.
  options.max_text = 100;
  single_instance first(folder(), options);
  ASSERT_TRUE(first.ensure(make_handover({})));
  delivery_recorder recorder;
  std::error_code ec;
  ASSERT_TRUE(first.start_listening(recorder.deliver(), ec));
  const std::string socket = first.socket_path();

  // Refused from the header alone, before anything is read or allocated.
  EXPECT_EQ(send_raw(socket, frame(handover_add_torrent, 101, "")), 0);
  // The largest 32-bit length is also refused before any text bytes arrive.
  EXPECT_EQ(send_raw(socket, frame(handover_add_torrent, 0xFFFFFFFFu, "")), 0);

  // "magnet:?xt=" is 11 characters, so adding 89 gives exactly 100, the cap. One more 'a' makes
  // 101.
  const std::string longest = "magnet:?xt=" + std::string(100 - 11, 'a');
  single_instance second(folder(), options);
  // An over-long argument also ends the start, with nothing delivered.
  EXPECT_FALSE(second.ensure({handover_add_torrent, longest + "a"}));
  EXPECT_TRUE(recorder.payloads().empty());

  EXPECT_FALSE(second.ensure({handover_add_torrent, longest}));
  ASSERT_EQ(recorder.payloads().size(), 1u);
  EXPECT_EQ(recorder.payloads()[0].text, longest);
}

TEST_F(single_instance_test, broken_and_stalled_frames_do_not_stop_the_receiver) {
  auto options = fast_options();
  // A 100 ms frame timeout lets the receiver drop a stalled sender well before send_raw's 2 s poll
  // gives up.
  options.frame_timeout = 100ms;
  single_instance first(folder(), options);
  ASSERT_TRUE(first.ensure(make_handover({})));
  delivery_recorder recorder;
  std::error_code ec;
  ASSERT_TRUE(first.start_listening(recorder.deliver(), ec));
  const std::string socket = first.socket_path();

  // Three bytes are fewer than the eight-byte header. The listener closes without answering.
  EXPECT_EQ(send_raw(socket, "\x70\xA7\x1C", true), -1) << "short header";
  // The header claims 50 bytes of text, but only 8 follow before the writing side closes.
  EXPECT_EQ(send_raw(socket, frame(handover_add_torrent, 50, "magnet:?"), true), -1)
      << "short text";
  // The writing side stays open here, so only the frame timeout ends this connection.
  EXPECT_EQ(send_raw(socket, ""), -1) << "a sender that says nothing is dropped";

  single_instance second(folder(), options);
  // A good handover after those three still arrives, so the receiver kept running.
  EXPECT_FALSE(second.ensure({handover_add_torrent, "magnet:?xt=urn:btih:01"}));
  ASSERT_EQ(recorder.payloads().size(), 1u);
  EXPECT_EQ(recorder.payloads()[0].text, "magnet:?xt=urn:btih:01");
}

TEST_F(single_instance_test, lock_left_by_a_dead_process_does_not_block) {
  fs::create_directories(folder());
  // The child opens the lock file but does not create the folder, so the folder is made here
  // first.
  fs::permissions(folder(), fs::perms(0700));
  // This object is never started. It only supplies the lock and socket paths.
  single_instance probe(folder(), fast_options());
  const std::string lock_path = probe.lock_path();
  const sockaddr_un address = address_of(probe.socket_path());

  // The child takes the lock, leaves a listening socket behind and dies
  // without cleaning up.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0600);
    // Each failing step exits with its own status, which the checks below report as a non-zero
    // exit.
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) ::_exit(1);
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) ::_exit(2);
    if (::listen(s, 4) != 0) ::_exit(3);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(fs::exists(probe.socket_path()));

  auto options = fast_options();
  // One attempt only: the first start has to take the freed lock at once and not be held up by the
  // stale socket file.
  options.attempts = 1;
  single_instance first(folder(), options);
  EXPECT_TRUE(first.ensure(make_handover({})));
  EXPECT_TRUE(first.owns_lock());
  delivery_recorder recorder;
  std::error_code ec;
  ASSERT_TRUE(first.start_listening(recorder.deliver(), ec)) << ec.message();

  single_instance second(folder(), options);
  // This handover reaches the new instance, so the stale socket file was replaced by a working
  // listener.
  EXPECT_FALSE(second.ensure({handover_add_torrent, "magnet:?xt=urn:btih:02"}));
  EXPECT_EQ(recorder.payloads().size(), 1u);
}

TEST_F(single_instance_test, later_start_waits_for_an_instance_that_stopped_listening) {
  auto first = std::make_unique<single_instance>(folder(), fast_options());
  ASSERT_TRUE(first->ensure(make_handover({})));
  delivery_recorder recorder;
  std::error_code ec;
  ASSERT_TRUE(first->start_listening(recorder.deliver(), ec));
  // The window closed: the instance is shutting down but still holds the lock.
  first->stop_listening();
  EXPECT_FALSE(fs::exists(first->socket_path()));

  auto options = fast_options();
  // 2000 attempts at 5 ms each come to 10 s.
  options.attempts = 2000;  // 10 s at most
  single_instance second(folder(), options);
  auto result = std::async(std::launch::async, [&] {
    return second.ensure({handover_add_torrent, "magnet:?xt=urn:btih:03"});
  });
  // After 50 ms the start is still blocked, waiting for the lock.
  EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout) << "waits for the lock";
  // Destroying the old instance releases the lock, so the waiting start takes it and becomes the
  // running instance.
  first.reset();
  EXPECT_TRUE(result.get()) << "becomes the running instance once the old one is gone";
  EXPECT_TRUE(second.owns_lock());
  // Its own argument is not delivered to anyone, since it now runs itself.
  EXPECT_TRUE(recorder.payloads().empty());
}

TEST_F(single_instance_test, gives_up_when_the_lock_stays_taken_without_a_listener) {
  single_instance first(folder(), fast_options());
  ASSERT_TRUE(first.ensure(make_handover({})));
  auto options = fast_options();
  options.attempts = 3;
  options.retry_delay = 1ms;
  single_instance second(folder(), options);
  // The first holds the lock but never listens. After three 1 ms attempts the second gives up
  // without the lock.
  EXPECT_FALSE(second.ensure(make_handover({})));
  EXPECT_FALSE(second.owns_lock());
}

TEST_F(single_instance_test, listener_closing_without_an_answer_means_try_again) {
  single_instance first(folder(), fast_options());
  ASSERT_TRUE(first.ensure(make_handover({})));
  // A listener on its way out: it takes each connection and drops it.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = address_of(first.socket_path());
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  int dropped = 0;
  // The thread accepts and closes each connection, stopping after three or after 2 s without one.
  std::thread dropper([&] {
    for (;;) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 2000) != 1) return;
      const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) ::close(c);
      if (++dropped == 3) return;
    }
  });

  auto options = fast_options();
  options.attempts = 3;
  options.retry_delay = 1ms;
  single_instance second(folder(), options);
  EXPECT_FALSE(second.ensure(make_handover({})));
  dropper.join();
  ::close(listener);
  // Each attempt makes a fresh connection, so three attempts mean three drops.
  EXPECT_EQ(dropped, 3) << "one connection per attempt";
}

// A stop (the descriptor becoming readable) ends the wait of a later start at
// once: for the answer of an instance that takes the frame and says nothing, and
// between the attempts while the lock stays taken without a listener. The waits
// themselves would last ten minutes.
TEST_F(single_instance_test, a_stop_ends_the_wait_for_a_running_instance) {
  for (const bool listening : {true, false}) {
    SCOPED_TRACE(listening ? "an instance that does not answer" : "a lock without a listener");
    // Each case gets its own temp root, so the two cases share no lock or socket.
    loopback::temp_folder root("pelmo-si");
    const std::string here = root.file("run");
    single_instance first(here, fast_options());
    ASSERT_TRUE(first.ensure(make_handover({})));
    std::promise<void> delivered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    if (listening) {
      std::error_code ec;
      ASSERT_TRUE(first.start_listening(
          [&delivered, released](const copydata_payload&) {
            delivered.set_value();
            released.wait();
            return true;
          },
          ec))
          << ec.message();
    }
    auto options = fast_options();
    // Both waits are set to ten minutes, so only the stop can end them within the 60 s allowed
    // below.
    options.answer_timeout = 10min;
    options.retry_delay = 10min;
    int stop[2];
    ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
    single_instance second(here, options);
    auto result = std::async(std::launch::async, [&] {
      // The pipe's read end is the stop descriptor. Writing one byte makes it readable.
      return second.ensure({handover_add_torrent, "magnet:?xt=urn:btih:04"}, stop[0]);
    });
    if (listening) {
      // In the listening case, the stop is written only after delivery, so it lands during the
      // wait for the answer.
      ASSERT_EQ(delivered.get_future().wait_for(60s), std::future_status::ready);
    }
    ASSERT_EQ(::write(stop[1], "x", 1), 1);
    ASSERT_EQ(result.wait_for(60s), std::future_status::ready) << "the stop did not end the wait";
    EXPECT_FALSE(result.get());
    // stopped() separates this false from a handover or a setup error.
    EXPECT_TRUE(second.stopped());
    EXPECT_FALSE(second.owns_lock());
    EXPECT_FALSE(second.setup_error());
    // Releasing the callback only after the checks lets the first instance shut down cleanly at
    // the end of the scope.
    release.set_value();
    ::close(stop[0]);
    ::close(stop[1]);
  }
}

TEST(deliver_to_main_loop, payload_outlives_a_call_that_runs_past_the_wait) {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool release = false;
  strings seen;
  pelmo::platform::main_loop loop(
      [&](std::uint32_t msg, std::uintptr_t, std::intptr_t lparam) -> std::intptr_t {
        if (msg != pelmo::platform::win_msg::WM_COPYDATA) return 0;
        const auto& payload = *reinterpret_cast<const copydata_payload*>(lparam);
        std::unique_lock<std::mutex> lock(mutex);
        entered = true;
        changed.notify_all();
        // The first call is held until its delivery has given up waiting.
        changed.wait_for(lock, 5s, [&] { return release || seen.size() > 0; });
        seen.push_back(payload.text);
        return 0;
      });
  std::thread loop_thread([&] { loop.run(); });

  auto deliver = deliver_to_main_loop(loop, 300ms);
  // The handler is still held when 300 ms pass, so this delivery reports failure even though the
  // call goes on running.
  EXPECT_FALSE(deliver({handover_add_torrent, "magnet:?xt=slow"}));
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return entered; }));
    release = true;
    changed.notify_all();
  }
  // The second call finds release already set and returns in time.
  EXPECT_TRUE(deliver({handover_add_torrent, "magnet:?xt=next"}));
  loop.quit(0);
  loop_thread.join();
  // Both texts appear in order, so the first payload was still readable after its delivery had
  // given up.
  EXPECT_EQ(seen, (strings{"magnet:?xt=slow", "magnet:?xt=next"}));
  // Once the loop has quit, a delivery returns false.
  EXPECT_FALSE(deliver({handover_show_ui, ""})) << "no delivery once the loop ended";
}

// The log lines of the add_torrents.txt functions.
struct add_torrents_log {
  std::shared_ptr<test_log_sink> sink = std::make_shared<test_log_sink>();
  // Lines reaching the logger are kept in the sink, so a test can check what was logged.
  spdlog::logger log{"kavri", sink};
};

TEST(add_torrents_file, carries_torrents_to_the_next_start) {
  loopback::temp_folder root("pelmo-si");
  add_torrents_log told;
  const std::string path = root.file(add_torrents_file_name);
  strings list{"first.torrent"};
  // A missing file leaves the list as it was and logs nothing.
  read_add_torrents_file(path, list, told.log);
  EXPECT_EQ(list, strings{"first.torrent"}) << "a missing file adds nothing";
  EXPECT_TRUE(told.sink->lines().empty()) << "a missing file is no fault";

  // A umask of 002 would still allow group read and write. The file comes out 0600 regardless, so
  // the mode is not left to the umask.
  const mode_t old_mask = ::umask(002);
  ASSERT_TRUE(append_add_torrents_file(path, {"/x/a.torrent", "magnet:?xt=urn:btih:00"}, told.log));
  ::umask(old_mask);
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(
      append_add_torrents_file(path, {"/x/\xc3\xa9t\xc3\xa9\xe2\x82\xac.torrent"}, told.log));
  std::stringstream raw;
  raw << std::ifstream(path, std::ios::binary).rdbuf();
  // Every entry ends with CR LF, and the UTF-8 bytes are written unchanged.
  EXPECT_EQ(
      raw.str(),
      "/x/a.torrent\r\nmagnet:?xt=urn:btih:00\r\n/x/\xc3\xa9t\xc3\xa9\xe2\x82\xac.torrent\r\n");

  // Reading appends after the entries the list already holds.
  read_add_torrents_file(path, list, told.log);
  EXPECT_EQ(list, (strings{"first.torrent", "/x/a.torrent", "magnet:?xt=urn:btih:00",
                           "/x/\xc3\xa9t\xc3\xa9\xe2\x82\xac.torrent"}));

  delete_add_torrents_file(path);
  EXPECT_FALSE(fs::exists(path));
  delete_add_torrents_file(path);  // a missing file is no error
}

TEST(add_torrents_file, stops_at_the_first_empty_line) {
  loopback::temp_folder root("pelmo-si");
  const std::string path = root.file(add_torrents_file_name);
  // After b.torrent comes a bare LF, then CR LF, which makes an empty line. Reading stops there,
  // so c.torrent is never added.
  std::ofstream(path, std::ios::binary) << "a.torrent\r\nb.torrent\n\r\nc.torrent\r\n";
  add_torrents_log told;
  strings list;
  read_add_torrents_file(path, list, told.log);
  EXPECT_EQ(list, (strings{"a.torrent", "b.torrent"}));
}

// Whatever stands at the name that is not a regular file of ours is never read,
// followed or waited on, neither by the start that reads it nor by one that
// appends: it is moved aside with a line in the log, and an append then makes a
// fresh file of ours.
TEST(add_torrents_file, only_a_regular_file_of_ours_is_read_or_appended_to) {
  const std::string theirs_text = "magnet:?xt=urn:btih:theirs\r\n";
  struct row {
    const char* what;
    const char* logged;
    bool needs_root;  // to give a file away
    std::function<void(const std::string& path, const loopback::temp_folder& root)> plant;
  };
  // The planted things are a FIFO, a symbolic link to a file in the same folder, and a file given
  // to another uid.
  const row rows[] = {
      {"a named pipe", "is a named pipe", false,
       [](const std::string& path, const loopback::temp_folder&) {
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
       }},
      {"a link to a file of ours", "is a symbolic link", false,
       [&](const std::string& path, const loopback::temp_folder& root) {
         std::ofstream(root.file("elsewhere"), std::ios::binary) << theirs_text;
         fs::create_symlink(root.file("elsewhere"), path);
       }},
      {"another user's file", "is a file of another user", true,
       [&](const std::string& path, const loopback::temp_folder&) {
         std::ofstream(path, std::ios::binary) << theirs_text;
         ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0) << std::strerror(errno);
       }},
  };
  for (const row& r : rows) {
    // Giving a file away with chown needs root, so that row is skipped otherwise.
    if (r.needs_root && ::geteuid() != 0) continue;
    for (const bool appending : {false, true}) {
      SCOPED_TRACE(std::string(r.what) + (appending ? ", appended to" : ", read"));
      loopback::temp_folder root("pelmo-si");
      const std::string path = root.file(add_torrents_file_name);
      r.plant(path, root);
      add_torrents_log told;
      strings list;
      if (appending) {
        // The append moves the planted thing aside and writes a fresh file, so reading back finds
        // only this entry.
        ASSERT_TRUE(append_add_torrents_file(path, {"magnet:?xt=urn:btih:ours"}, told.log));
        read_add_torrents_file(path, list, told.log);
        EXPECT_EQ(list, strings{"magnet:?xt=urn:btih:ours"});
      } else {
        read_add_torrents_file(path, list, told.log);
        EXPECT_TRUE(list.empty());
        // After a read, nothing at all is left at the name.
        EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
      }
      EXPECT_TRUE(told.sink->contains(r.logged)) << "nothing logged";
      // The planted thing is kept under the name with ".damaged" added.
      EXPECT_TRUE(fs::exists(fs::symlink_status(path + ".damaged"))) << "not kept aside";
      // In the link case, the link's target still holds exactly its planted text.
      if (fs::exists(root.file("elsewhere"))) {
        std::stringstream raw;
        raw << std::ifstream(root.file("elsewhere"), std::ios::binary).rdbuf();
        EXPECT_EQ(raw.str(), theirs_text) << "written through the link";
      }
    }
  }
}

class working_folder_guard {
 public:
  // The working folder belongs to the whole process, so the guard puts it back after each case.
  working_folder_guard() : m_old(fs::current_path()) {}
  ~working_folder_guard() { fs::current_path(m_old); }

 private:
  fs::path m_old;
};

TEST(use_exe_folder_if_under_appdata, moves_only_a_program_inside_appdata) {
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  const fs::path exe_folder = exe.parent_path();
  const std::string parent = exe_folder.parent_path().string();
  const std::string folder_name = exe_folder.filename().string();
  loopback::temp_folder elsewhere("pelmo-si");

  // The program counts as inside APPDATA only when APPDATA is a whole folder at or above its own
  // folder. A trailing slash is allowed, but a shared name prefix is not.
  const struct {
    std::optional<std::string> appdata;
    bool moves;
  } cases[] = {
      {std::nullopt, false},
      {std::string(), false},
      {parent, true},
      {parent + "/", true},
      {exe_folder.string(), true},
      // Same leading characters, but a different folder.
      {parent + "/" + folder_name.substr(0, 2), false},
      // The program's folder is above APPDATA, not inside it.
      {exe_folder.string() + "/inner", false},
      {elsewhere.path().string(), false},
  };
  for (const auto& c : cases) {
    working_folder_guard guard;
    fs::current_path(elsewhere.path());
    scoped_env appdata("APPDATA", c.appdata ? c.appdata->c_str() : nullptr);
    // The call returns 0 whether or not it moved.
    EXPECT_EQ(use_exe_folder_if_under_appdata(), 0);
    EXPECT_EQ(fs::current_path(), c.moves ? exe_folder : elsewhere.path())
        << (c.appdata ? *c.appdata : "(unset)");
  }
}

}  // namespace

}  // namespace pelmo::app
