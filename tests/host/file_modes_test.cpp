// The modes of what the program makes, under a umask that lets everyone read:
// a download's files and folders are as the umask makes them, for the user's
// media server or other accounts; the data folder and everything the program
// makes in it stay the user's alone.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <libtorrent/torrent_status.hpp>

#include "session/data_paths.hpp"
#include "storage/torrent_tags.hpp"
#include "tests/support/file_mode.hpp"
#include "tests/support/host_fixture.hpp"
#include "tests/support/host_parts.hpp"
#include "tests/support/loopback_swarm.hpp"

namespace pelmo::host {

namespace fs = std::filesystem;
using loopback::mode_of;
using namespace std::chrono_literals;

namespace {

// Every file and folder below the data folder with its mode, by its path in it.
std::map<std::string, mode_t> data_folder_modes() {
  std::map<std::string, mode_t> modes;
  const fs::path dir = pelmo::session::app_data_dir();
  modes["."] = mode_of(dir);
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    modes[fs::relative(entry.path(), dir).string()] = mode_of(entry.path());
  return modes;
}

// Checks each entry of the data folder: folders 0700, files and sockets 0600.
// `expected` names entries that must be there.
void expect_private(const std::map<std::string, mode_t>& modes,
                    const std::vector<std::string>& expected) {
  for (const std::string& name : expected) EXPECT_EQ(modes.count(name), 1u) << name;
  const fs::path dir = pelmo::session::app_data_dir();
  for (const auto& [name, mode] : modes) {
    const bool folder = fs::is_directory(fs::symlink_status(dir / name));
    EXPECT_EQ(mode, folder ? 0700u : 0600u) << name;
  }
}

class wide_umask {
 public:
  wide_umask() : m_old(::umask(022)) {}
  ~wide_umask() { ::umask(m_old); }
  wide_umask(const wide_umask&) = delete;
  wide_umask& operator=(const wide_umask&) = delete;

 private:
  mode_t m_old;
};

}  // namespace

TEST(FileModes, DownloadsFollowTheUmaskAndTheDataFolderStaysPrivate) {
  const wide_umask umask_022;
  host_fixture f;
  const fs::path seed = f.root().path() / "seed";
  loopback::write_random_file(seed / "album" / "one.bin", 256 * 1024);
  loopback::write_random_file(seed / "album" / "disc2" / "two.bin", 128 * 1024);
  const loopback::test_torrent t =
      loopback::make_torrent(seed / "album", f.root().path() / "album.torrent", 64 * 1024);
  auto seeder = loopback::make_session();
  seeder->add_torrent(loopback::add_params(t, seed));

  web_session& host = f.start_with_admin();
  auto params = loopback::add_params(t, f.downloads());
  params.userdata = pelmo::storage::client_data_for_tag(pelmo::storage::torrent_tags::webui);
  const lt::torrent_handle h = parts(host).session().add_torrent(params);
  loopback::connect(h, *seeder);
  ASSERT_TRUE(f.pump_until(60s, [&] { return h.status().is_seeding; }));

  const fs::path album = fs::path(f.downloads()) / "album";
  const struct {
    fs::path path;
    mode_t mode;
  } downloads[] = {
      {album, 0755},
      {album / "disc2", 0755},
      {album / "one.bin", 0644},
      {album / "disc2" / "two.bin", 0644},
  };
  for (const auto& c : downloads) EXPECT_EQ(mode_of(c.path), c.mode) << c.path;
  EXPECT_EQ(::umask(022), 022u);

  // While it runs: the databases' logs and shared memory too.
  expect_private(data_folder_modes(),
                 {".", "settings.dat", "resume.dat", "resume.dat-wal", "resume.dat-shm",
                  "store.dat", "store.dat-wal", "store.dat-shm", "users.conf", "pelmo.log"});
  f.reset();
  expect_private(data_folder_modes(), {".", "settings.dat", "resume.dat", "store.dat", "users.conf",
                                       "pelmo.log", ".ses_state"});
}

}  // namespace pelmo::host
