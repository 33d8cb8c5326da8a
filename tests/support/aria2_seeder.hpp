#pragma once
// aria2c seeding one torrent to one downloader on 127.0.0.1: a seeder that is not
// the engine, for tests that must not lean on the engine's behaviour on both ends.
//
// Nothing here waits on a port being free: aria2c listens on the first free port
// of a range (it gives up when it cannot listen at all), and its own tracker (a
// local HTTP server on 127.0.0.1:0) names the downloader as the only peer, which
// aria2c connects to; the downloader never needs aria2c's port.
//
// aria2c ends with its parent (parent-death signal) and with the seeder. The
// public functions are for the test's own thread.
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

class local_http_server;

class aria2_seeder {
 public:
  // Seeds `torrent_file`, whose complete content lies in `content` (the folder that
  // holds the torrent's file or folder), uploading at most `rate` bytes/s (0: no
  // limit), to the downloader listening on 127.0.0.1:`peer_port`. Its logs go to
  // `log_folder`. Throws std::runtime_error when aria2c cannot be started.
  aria2_seeder(const std::filesystem::path& torrent_file, const std::filesystem::path& content,
               int rate, int peer_port, const std::filesystem::path& log_folder);
  ~aria2_seeder();
  aria2_seeder(const aria2_seeder&) = delete;
  aria2_seeder& operator=(const aria2_seeder&) = delete;

  // Freezes aria2c (SIGSTOP): its connections stay open, nothing is sent.
  void pause();
  // Lets a paused aria2c go on (SIGCONT).
  void resume();
  // The announces its tracker has answered.
  std::size_t announces() const;
  // The end of aria2c's log, for failure messages.
  std::string log_tail() const;

 private:
  std::unique_ptr<local_http_server> m_tracker;
  std::filesystem::path m_log;
  pid_t m_pid = -1;
};
