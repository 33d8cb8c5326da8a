/*
 * Tests the handle helpers: is_invalid_handle picks out only the engine's own invalid-handle
 * error, whether given an error_code or a thrown system_error. if_alive runs a callable and
 * returns true when it completes, false when the torrent is gone, and rethrows any other error.
 * status_if_alive gives a status while the torrent lives and an empty optional once it is removed.
 */
#include "engine/torrent_handle_helpers.hpp"

#include <chrono>

#include <gtest/gtest.h>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/error.hpp>
#include <libtorrent/session.hpp>

#include "tests/support/loopback_swarm.hpp"

namespace pelmo::engine {

namespace {

using namespace std::chrono_literals;

// One error to classify and whether it must be taken as the torrent being gone.
struct handle_error_case {
  const char* name;
  lt::error_code ec;
  bool invalid_handle;
};

TEST(torrent_handle_helpers, OnlyTheEnginesInvalidHandleErrorMeansTheTorrentIsGone) {
  // The number alone is reused in other categories, so only the category tells the cases apart.
  const int value = lt::errors::invalid_torrent_handle;
  const handle_error_case cases[] = {
      {"the engine's invalid handle",
       lt::errors::make_error_code(lt::errors::invalid_torrent_handle), true},
      // The same number in another category is an unrelated fault (ENOTDIR here).
      {"same value, generic category", lt::error_code(value, lt::generic_category()), false},
      {"same value, system category", lt::error_code(value, lt::system_category()), false},
      {"another engine error", lt::errors::make_error_code(lt::errors::torrent_removed), false},
      {"no error", lt::error_code(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_invalid_handle(c.ec), c.invalid_handle);
    EXPECT_EQ(is_invalid_handle(lt::system_error(c.ec)), c.invalid_handle);
    // Each case's error is thrown, so if_alive must either absorb it or let it escape.
    const auto fail = [&] { throw lt::system_error(c.ec); };
    if (c.invalid_handle) {
      EXPECT_FALSE(if_alive(fail));
    } else {
      EXPECT_THROW(if_alive(fail), lt::system_error);
    }
  }
  EXPECT_TRUE(if_alive([] {}));
}

TEST(torrent_handle_helpers, StatusIfAliveEndsWhenTheTorrentLeaves) {
  loopback::temp_folder dir;
  lt::session ses(loopback::test_settings());
  lt::add_torrent_params atp;
  // This info hash has no metadata or peers behind it; the added torrent still has a status to
  // query.
  atp.info_hashes.v1 = lt::sha1_hash("01234567890123456789");
  atp.save_path = dir.path().string();
  const lt::torrent_handle h = ses.add_torrent(atp);

  const auto st = status_if_alive(h, lt::torrent_handle::query_name);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->handle, h);
  EXPECT_EQ(st->info_hashes.v1, atp.info_hashes.v1);

  ses.remove_torrent(h);
  // Removal completes asynchronously, so the handle is only checked once it is no longer valid.
  ASSERT_TRUE(loopback::wait_until(ses, 10s, [&] { return !h.is_valid(); }));
  EXPECT_FALSE(status_if_alive(h).has_value());
  EXPECT_FALSE(if_alive([&] { h.pause(); }));
  // A default-constructed handle is never valid.
  EXPECT_FALSE(status_if_alive(lt::torrent_handle()).has_value());
}

}  // namespace

}  // namespace pelmo::engine
