// Files a torrent marks executable are written without the execute bit, by a real
// engine session writing a real piece.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <utility>
#include <vector>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>

#include "session/plain_file_disk_io.hpp"
#include "tests/support/temp_folder.hpp"

namespace {

constexpr int piece_size = 16 * 1024;

// A one-piece torrent of two files, the first marked executable.
std::shared_ptr<lt::torrent_info> executable_torrent(std::vector<char>& piece) {
  lt::file_storage files;
  files.add_file("t/run.sh", piece_size / 2, lt::file_storage::flag_executable);
  files.add_file("t/data.bin", piece_size / 2);
  lt::create_torrent ct(files, piece_size, lt::create_torrent::v1_only);
  piece.assign(piece_size, 'x');
  ct.set_hash(lt::piece_index_t(0), lt::hasher(piece).final());
  std::vector<char> buffer;
  lt::bencode(std::back_inserter(buffer), ct.generate());
  return std::make_shared<lt::torrent_info>(buffer, lt::from_span);
}

// The modes of the two files after the engine wrote the one piece into `folder`.
std::pair<mode_t, mode_t> written_modes(lt::session_params params, const std::string& folder) {
  params.settings.set_int(lt::settings_pack::alert_mask,
                          lt::alert_category::status | lt::alert_category::storage);
  lt::session ses(std::move(params));
  std::vector<char> piece;
  lt::add_torrent_params p;
  p.ti = executable_torrent(piece);
  p.save_path = folder;
  const lt::torrent_handle h = ses.add_torrent(std::move(p));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool finished = false;
  while (!finished && std::chrono::steady_clock::now() < deadline) {
    ses.wait_for_alert(std::chrono::milliseconds(200));
    std::vector<lt::alert*> alerts;
    ses.pop_alerts(&alerts);
    for (lt::alert* a : alerts) {
      // A piece handed in before the files are checked would be dropped.
      if (lt::alert_cast<lt::torrent_checked_alert>(a))
        h.add_piece(lt::piece_index_t(0), piece.data());
      // Hashed is not yet written: the files are there once the cache is flushed.
      if (lt::alert_cast<lt::torrent_finished_alert>(a)) h.flush_cache();
      if (lt::alert_cast<lt::cache_flushed_alert>(a)) finished = true;
    }
  }
  EXPECT_TRUE(finished);
  const auto mode_of = [&](const char* name) -> mode_t {
    struct stat st {};
    if (::stat((folder + "/t/" + name).c_str(), &st) != 0) return 07777;
    return st.st_mode & 0777;
  };
  return {mode_of("run.sh"), mode_of("data.bin")};
}

TEST(PlainFileDiskIo, DownloadedFilesNeverGetTheExecuteBit) {
  loopback::temp_folder dir;
  const mode_t mask = ::umask(022);
  lt::session_params plain;
  plain.disk_io_constructor = plain_file_disk_io_constructor();
  EXPECT_EQ(written_modes(plain, dir.file("plain")), std::make_pair(0644u, 0644u));
  // The engine on its own would have made it runnable.
  EXPECT_EQ(written_modes(lt::session_params(), dir.file("engine")).first, 0755u);
  ::umask(mask);
}

}  // namespace
