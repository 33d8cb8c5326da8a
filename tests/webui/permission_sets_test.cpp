// What each fixed permission set may do, through real requests: a read-only
// user lists, reads settings and opens folders but changes nothing; a full user
// and the local user change what they ask for.
#include <string>
#include <vector>

#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_flags.hpp>

#include "tests/webui/webui_api_fixture.hpp"

namespace pelmo::webui {

namespace webui_test {
namespace {

using WebApiPermissionSets = WebApi;

nlohmann::json setting_entry(const nlohmann::json& settings, const std::string& name) {
  for (const auto& e : settings)
    if (e.at(0) == name) return e;
  return nullptr;
}

TEST_F(WebApiPermissionSets, EachSetDoesWhatItMayAndNothingMore) {
  users.set_user("local", "pw", 2);  // the local user's set, granted on loopback
  const struct {
    const char* user;
    bool changes;
  } people[] = {{"viewer", false}, {"admin", true}, {"local", true}};
  for (const auto& p : people) {
    SCOPED_TRACE(p.user);
    const loopback::test_torrent t = content(std::string("sets-") + p.user);
    const lt::torrent_handle h = add(t);
    ASSERT_TRUE(history_has(t.id));
    ASSERT_TRUE(eventually([&] { return !is_paused(h); }));
    const std::string hash = hash_args({t.id});

    // Reading, allowed to every set.
    const nlohmann::json list = json_of(api("list=1", p.user));
    ASSERT_TRUE(list.contains("torrents"));
    bool listed = false;
    for (const auto& row : list.at("torrents"))
      listed |= row.at(0) == pelmo::engine::info_hash_hex(t.id);
    EXPECT_TRUE(listed);
    const nlohmann::json settings = json_of(api("action=getsettings", p.user)).at("settings");
    EXPECT_EQ(setting_entry(settings, "max_active_downloads").at(3),
              nlohmann::json::array({"access", p.changes ? 89 : 82}));
    const std::size_t opened = opened_folders().size();
    EXPECT_EQ(api("action=opentorrent-folder" + hash, p.user).status, 200);
    EXPECT_EQ(opened_folders().size(), opened + 1);

    // Changes, allowed to full and local users only.
    const int downloads = ses->get_settings().get_int(lt::settings_pack::active_downloads);
    EXPECT_EQ(
        api("action=setsetting&s=max_active_downloads&v=" + std::to_string(downloads + 1), p.user)
            .status,
        200);
    EXPECT_EQ(ses->get_settings().get_int(lt::settings_pack::active_downloads),
              p.changes ? downloads + 1 : downloads);
    EXPECT_EQ(api("action=setprio&p=0&f=0" + hash, p.user).status, 200);
    // The engine takes a file priority once its disk job has run.
    if (p.changes)
      EXPECT_TRUE(eventually([&] { return h.get_file_priorities().at(0) == lt::dont_download; }));
    else
      EXPECT_NE(h.get_file_priorities().at(0), lt::dont_download);
    EXPECT_EQ(api("action=stop" + hash, p.user).status, 200);
    EXPECT_EQ(is_paused(h), p.changes);
    EXPECT_EQ(api("action=remove" + hash, p.user).status, 200);
    if (p.changes) {
      EXPECT_TRUE(history_lacks(t.id));
    } else {
      EXPECT_TRUE(ses->find_torrent(t.id).is_valid());
    }
  }
}

}  // namespace
}  // namespace webui_test

}  // namespace pelmo::webui
