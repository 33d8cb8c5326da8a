#pragma once
// One running instance per data folder. The running instance holds an flock on a
// lock file in the data folder (its real path, links resolved) and listens on an AF_UNIX socket (in
// the runtime folder when there is one, so beside the lock otherwise), whose path it writes into
// the lock file; a later start that finds the lock taken connects to that socket, whatever its own
// environment says, and hands over its one torrent argument (or asks for the user interface), then
// ends. The receiver takes frames only from processes of the same user, caps their length and
// re-checks the torrent argument before it passes the hand-over on.
//
// Frame: code (4 bytes), text length (4 bytes), the UTF-8 text; little-endian.
// Answer: one byte, 1 taken, 0 refused. A connection closed without an answer
// means the instance is going away; the sender then waits for the lock instead.
//
// Threads: owned by the main thread, which calls every member. While listening,
// a receiver thread of its own serves connections one at a time and calls the
// delivery function on that thread. The destructor stops listening, joins the
// receiver thread and releases the lock.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <spdlog/logger.h>

namespace pelmo::platform {
class main_loop;
}  // namespace pelmo::platform

namespace pelmo::app {

// What a second start hands over (the Windows COPYDATASTRUCT's code and text).
struct copydata_payload {
  std::uint32_t code = 0;
  std::string text;  // UTF-8
};

constexpr std::uint32_t handover_add_torrent = 0xA71CA770;
constexpr std::uint32_t handover_show_ui = 0;

// Ends with ".torrent" or begins with "magnet:?", letters A-Z without regard to case.
bool is_torrent_argument(const std::string& text);
// Begins with "magnet:" / with "http://" or "https://", letters A-Z without
// regard to case: a torrent argument that is no path.
bool is_magnet_argument(const std::string& text);
bool is_web_argument(const std::string& text);
// The free arguments that are torrent arguments, in order.
std::vector<std::string> torrent_arguments(const std::vector<std::string>& free_arguments);
// The only torrent argument with the add code, else the empty text with the show code.
copydata_payload make_handover(const std::vector<std::string>& torrents);
// What the receiver passes on: a magnet link, an http(s) URL, or the absolute
// path of an existing regular file ending in ".torrent", as valid UTF-8; for any
// other code the text is not looked at.
bool is_acceptable_handover(const copydata_payload& payload);

// Where the socket goes: "$XDG_RUNTIME_DIR/pelmo" when XDG_RUNTIME_DIR is an
// absolute path, else the data folder.
std::string single_instance_folder();

class single_instance {
 public:
  struct options {
    int attempts = 300;  // lock attempts, one every retry_delay
    std::chrono::milliseconds retry_delay{100};
    std::chrono::milliseconds answer_timeout{5000};  // the sender's wait for the answer
    std::chrono::milliseconds frame_timeout{5000};   // the receiver's wait for a frame
    std::size_t max_text = 64 * 1024;
  };
  // Runs on the receiver thread; true when the hand-over was taken.
  using deliver_fn = std::function<bool(const copydata_payload&)>;

  // Lock and socket in `folder`.
  explicit single_instance(std::string folder);
  single_instance(std::string folder, options opts);
  // The lock in `lock_folder` (the data folder), the socket in `socket_folder`
  // under a name of that lock folder's own.
  single_instance(std::string lock_folder, std::string socket_folder, options opts);
  ~single_instance();
  single_instance(const single_instance&) = delete;
  single_instance& operator=(const single_instance&) = delete;

  // True when this process is the running instance: it holds the lock. False
  // when another instance answered the hand-over, held the lock through every
  // attempt, the lock cannot be set up at all (setup_error() says why), or
  // `stop_fd` (when given) became readable while it waited for the running
  // instance (stopped() then).
  bool ensure(const copydata_payload& handover, int stop_fd = -1);
  bool owns_lock() const { return m_owns_lock; }
  std::error_code setup_error() const { return m_setup_error; }
  bool stopped() const { return m_stopped; }

  // Starts accepting hand-overs (only while holding the lock).
  bool start_listening(deliver_fn deliver, std::error_code& ec);
  // Stops accepting: the socket name is removed at once, so later starts wait for
  // the lock. Safe to call from inside the delivery's window procedure: it does
  // not wait for the receiver thread.
  void stop_listening();

  const std::string& lock_path() const { return m_lock_path; }
  const std::string& socket_path() const { return m_socket_path; }

 private:
  enum class handover_result { no_listener, answered, stopped };

  // Makes `folder` (resolved in place) a private folder of ours.
  bool prepare_folder(std::string& folder);
  void set_paths();
  bool try_lock();
  // The socket the lock holder wrote into the lock file; ours when it wrote none.
  std::string listener_path() const;
  handover_result hand_over(const copydata_payload& handover, int stop_fd);
  void receive(int listen_fd, int wake_fd);
  void serve(int connection);

  std::string m_lock_folder;
  std::string m_folder;  // the socket's
  std::string m_lock_path;
  std::string m_socket_path;
  options m_options;
  int m_lock_fd = -1;
  bool m_owns_lock = false;
  bool m_stopped = false;
  std::error_code m_setup_error;

  std::mutex m_mutex;  // guards m_listening and the socket name against stop_listening
  bool m_listening = false;
  int m_wake_fds[2] = {-1, -1};
  deliver_fn m_deliver;
  std::thread m_receiver;
};

// A delivery that hands each hand-over to the loop's window procedure as
// WM_COPYDATA (lparam: a copydata_payload the procedure borrows for the call) and
// waits up to `timeout` for it. A payload whose call is still running when the
// wait ends is kept until a later call completes or the delivery is destroyed.
single_instance::deliver_fn deliver_to_main_loop(pelmo::platform::main_loop& loop,
                                                 std::chrono::milliseconds timeout);

// Working folder rule: when the program's own folder lies inside the folder named
// by APPDATA, that folder becomes the working folder. 0 or an errno value.
int use_exe_folder_if_under_appdata();

// Hand-over of torrents to the next start through "add_torrents.txt": one argument
// a line, lines end with CR LF, UTF-8 bytes. Read and written as the program's
// other data files: only a regular file of ours (session/own_regular_file); a
// link, a named pipe, a device or another user's file at the name is never
// followed, waited on or read, but moved aside and logged on `log`
// (storage/not_own_file_aside).
constexpr const char* add_torrents_file_name = "add_torrents.txt";
// Appends every argument in one write (creating the file, mode 0600) and syncs it;
// false when it cannot be written. An argument that holds a line break is left
// out (it would read back as two), and the answer is false then too.
bool append_add_torrents_file(const std::string& path, const std::vector<std::string>& torrents,
                              spdlog::logger& log);
// Appends the file's lines to `torrents`, up to the end or the first empty line.
// A file too large to be such a list is moved aside as a damaged one.
void read_add_torrents_file(const std::string& path, std::vector<std::string>& torrents,
                            spdlog::logger& log);
// Removes the file; a missing file is no error.
void delete_add_torrents_file(const std::string& path);

}  // namespace pelmo::app
