// The host tells the play server registered in the user's registry about a
// finished download and its removal.
#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/torrent_id.hpp"
#include "platform/registry_key.hpp"
#include "storage/torrent_tags.hpp"
#include "tests/support/host_fixture.hpp"
#include "tests/support/host_parts.hpp"
#include "tests/support/local_http_server.hpp"
#include "tests/support/loopback_swarm.hpp"

namespace pelmo::host {

using namespace std::chrono_literals;

namespace {

// Every request to the play server is answered with an empty JSON-RPC result. The test then checks
// the two calls the host makes, in order.
TEST(WebSessionPlayServer, AnnouncesAFinishedDownloadAndItsRemoval) {
  local_http_server play_server([](const recorded_request&) {
    return scripted_answer::reply(200, R"({"id":0,"jsonrpc":"2.0","result":{}})");
  });
  host_fixture f;
  {
    pelmo::platform::registry_key key(pelmo::platform::registry::root::current_user,
                                      "Software\\Vantrell");
    ASSERT_EQ(key.open(pelmo::platform::registry_writing), pelmo::platform::registry_result::done);
    ASSERT_EQ(key.set_value("psap", "http://127.0.0.1:" + std::to_string(play_server.port()) + "/"),
              pelmo::platform::registry_result::done);
  }
  f.build();

  loopback::write_random_file(f.root().path() / "seed" / "clip.mkv", 64 * 1024);
  auto t = loopback::make_torrent(f.root().path() / "seed" / "clip.mkv",
                                  f.root().path() / "clip.torrent", 16 * 1024);
  auto seeder = loopback::make_session();
  seeder->add_torrent(loopback::add_params(t, f.root().path() / "seed"));

  auto params = loopback::add_params(t, f.downloads());
  params.userdata = pelmo::storage::client_data_for_tag(pelmo::storage::torrent_tags::webui);
  // paused and auto_managed are cleared, so the torrent starts downloading right after the add
  // instead of waiting in the queue.
  params.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
  parts(f.host()).session().async_add_torrent(std::move(params));
  lt::torrent_handle handle;
  // The add is asynchronous, so the handle is polled for until the session holds the torrent.
  ASSERT_TRUE(f.pump_until(20s, [&] {
    handle = parts(f.host()).session().find_torrent(t.id);
    return handle.is_valid();
  }));
  loopback::connect(handle, *seeder);
  // The first request comes once the download has finished. The second comes after the removal.
  ASSERT_TRUE(f.pump_until(60s, [&] { return play_server.request_count() >= 1; }));

  parts(f.host()).session().remove_torrent(handle);
  ASSERT_TRUE(f.pump_until(20s, [&] { return play_server.request_count() >= 2; }));

  const auto requests = play_server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto added = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(added.at("method"), "addNewWatchContentItem");
  // The item is the file's path under downloads, with its file index 0 and the hex info hash as
  // metadata.
  EXPECT_EQ(added.at("params"),
            (nlohmann::json{{"contentItem", f.downloads() + "/clip.mkv"},
                            {"external_metadata",
                             {{"file_index", 0}, {"ih", pelmo::engine::info_hash_hex(t.id)}}}}));
  const auto removed = nlohmann::json::parse(requests[1].body);
  EXPECT_EQ(removed.at("method"), "deleteWatchContentItemByPath");
  EXPECT_EQ(removed.at("params"), (nlohmann::json{{"path", f.downloads() + "/clip.mkv"}}));
}

}  // namespace

}  // namespace pelmo::host
