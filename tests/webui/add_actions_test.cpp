// The web API's adding actions on a real session: add-url with magnet links and
// with .torrent files served over loopback HTTP, commit-torrent out of the
// temporary folder, and create-torrent with its refusals and a second session
// downloading what was created.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_info.hpp>

#include "session/data_paths.hpp"
#include "storage/torrent_adder.hpp"
#include "tests/support/local_http_server.hpp"
#include "tests/webui/webui_api_fixture.hpp"
#include "webui/torrent_creator.hpp"

namespace pelmo::webui {

namespace webui_test {
namespace {

std::string enc(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

class WebApiAdd : public WebApi {
 protected:
  // Whether the web API's adds start paused.
  nlohmann::json set_start_stopped(bool stopped) {
    return json_of(api(std::string("action=setsetting&s=torrents_start_stopped&v=") +
                       (stopped ? "true" : "false")));
  }

  // Adds `t` as the web UI's upload does.
  http_response upload(const loopback::test_torrent& t) {
    return http_request(
        port, "POST", "/gui/?token=" + users.api_token() + "&action=add-file",
        {auth_of("admin").front(), {"Content-Type", "multipart/form-data; boundary=pelmoUpload"}},
        "--pelmoUpload\r\nContent-Disposition: form-data; name=\"torrent_file\"; "
        "filename=\"t.torrent\"\r\nContent-Type: application/x-bittorrent\r\n\r\n" +
            std::string(t.bytes.begin(), t.bytes.end()) + "\r\n--pelmoUpload--\r\n");
  }

  // An action that names a torrent, sent right after the torrent's add by URL.
  struct url_add_action {
    std::string args;
    bool start_stopped;  // added paused, so that starting it shows
    std::function<bool(const lt::sha1_hash&)> done;
  };
  // Each such action, committing into `chosen`.
  std::vector<url_add_action> url_add_actions(const fs::path& chosen) {
    const auto flags = [this](const lt::sha1_hash& id) {
      const lt::torrent_handle h = ses->find_torrent(id);
      return h.is_valid() ? h.flags() : lt::torrent_flags_t{};
    };
    const auto gone = [this](const lt::sha1_hash& id) { return !ses->find_torrent(id).is_valid(); };
    return {
        {"action=stop", false,
         [=](const lt::sha1_hash& id) {
           return (flags(id) & lt::torrent_flags::paused) &&
                  !(flags(id) & lt::torrent_flags::auto_managed);
         }},
        {"action=start", true,
         [=](const lt::sha1_hash& id) {
           return static_cast<bool>(flags(id) & lt::torrent_flags::auto_managed);
         }},
        {"action=remove", false, gone},
        {"action=removedata", false, gone},
        {"action=commit-torrent&start=yes&save_path=" + enc(chosen.string()), false,
         [this, chosen](const lt::sha1_hash& id) {
           const lt::torrent_handle h = ses->find_torrent(id);
           return h.is_valid() &&
                  h.status(lt::torrent_handle::query_save_path).save_path == chosen.string();
         }},
        {"action=discard-torrent", false, gone},
    };
  }
};

// Opened once, also when a test ends early: what waits on it goes on.
struct gate {
  std::promise<void> opened;
  std::shared_future<void> wait = opened.get_future().share();
  bool open = false;
  void let_through() {
    if (open) return;
    open = true;
    opened.set_value();
  }
  ~gate() { let_through(); }
};

// A loopback port held without listening: a connection to it is refused.
class refusing_port {
 public:
  refusing_port() : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      ADD_FAILURE() << "no port to hold: " << std::strerror(errno);
    m_port = ntohs(address.sin_port);
  }
  ~refusing_port() {
    if (m_fd >= 0) ::close(m_fd);
  }
  refusing_port(const refusing_port&) = delete;
  refusing_port& operator=(const refusing_port&) = delete;
  int port() const { return m_port; }

 private:
  int m_fd;
  int m_port = 0;
};

lt::sha1_hash id_of(char fill) {
  lt::sha1_hash id;
  for (auto& b : id) b = static_cast<char>(fill);
  return id;
}

std::string magnet_of(const lt::sha1_hash& id) {
  return "magnet:?xt=urn:btih:" + pelmo::engine::info_hash_hex(id) + "&dn=x";
}

std::string file_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool has_flag(const lt::torrent_handle& h, lt::torrent_flags_t flag) {
  return static_cast<bool>(h.status().flags & flag);
}

TEST(ParentFolderOf, Cases) {
  const struct {
    const char* path;
    const char* parent;
  } cases[] = {
      {"", ""},
      {"/", ""},
      {"\\", ""},
      {"C:\\data\\film", "C:\\data\\"},
      {"C:\\data\\film\\", "C:\\data\\"},
      {"/data/film", "/data/"},
      {"/data/film/", "/data/"},
      {"film", ""},
      {"film/", ""},
      {"/film", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(parent_folder_of(c.path), c.parent) << c.path;
}

TEST_F(WebApiAdd, AddUrlWithMagnetPicksTheMode) {
  const struct {
    int dialog_setting;
    const char* extra;
    pelmo::storage::torrent_tag tag;
  } cases[] = {
      {1, "", pelmo::storage::torrent_tags::webui_dialog},
      {1, "&quiet=true", pelmo::storage::torrent_tags::webui},
      {1, "&quiet=True", pelmo::storage::torrent_tags::webui},
      {1, "&quiet=1", pelmo::storage::torrent_tags::webui_dialog},
      {0, "", pelmo::storage::torrent_tags::webui},
  };
  char fill = 'a';
  for (const auto& c : cases) {
    settings->set_int("gui.show_add_torrent_dialog", c.dialog_setting);
    const lt::sha1_hash id = id_of(fill++);
    const http_response r = api("action=add-url&s=" + enc(magnet_of(id)) + c.extra);
    EXPECT_EQ(r.body, R"({"build":10202})");
    ASSERT_TRUE(eventually([&] { return added_tag(id).has_value(); })) << c.extra;
    EXPECT_EQ(added_tag(id), c.tag) << c.extra;
    const lt::torrent_handle h = ses->find_torrent(id);
    const bool dialog = c.tag == pelmo::storage::torrent_tags::webui_dialog;
    EXPECT_EQ(has_flag(h, lt::torrent_flags::upload_mode), dialog) << c.extra;
    // The dialog's own waiting folder lies in the temporary folder.
    const fs::path saved = h.status(lt::torrent_handle::query_save_path).save_path;
    EXPECT_EQ(dialog ? saved.parent_path().parent_path() : saved,
              dialog ? fs::path(pelmo::session::temp_dir_path()) : fs::path(root.file("downloads")))
        << c.extra;
  }
}

TEST_F(WebApiAdd, AddsIntoTheDataFolderAreRefused) {
  // Every adder goes through add_torrent_to: the one place the folder is checked.
  fs::create_directories(data_dir / "helper");
  for (const fs::path& inside : {data_dir, data_dir / "helper", data_dir / "new" / ".."}) {
    lt::add_torrent_params p = lt::parse_magnet_uri(magnet_of(id_of('r')));
    p.save_path = inside.string();
    lt::error_code ec;
    EXPECT_FALSE(pelmo::storage::add_torrent_to(*adder, std::move(p), ec)) << inside;
    EXPECT_EQ(ec, lt::error_code(EACCES, lt::generic_category())) << inside;
  }
  lt::add_torrent_params p = lt::parse_magnet_uri(magnet_of(id_of('t')));
  p.save_path = (root.path() / "Pelmora").string();  // the same name elsewhere is fine
  lt::error_code ec;
  EXPECT_TRUE(pelmo::storage::add_torrent_to(*adder, std::move(p), ec));
  EXPECT_TRUE(eventually([&] { return ses->find_torrent(id_of('t')).is_valid(); }));
}

TEST_F(WebApiAdd, AddUrlPrefersUrlOverS) {
  const lt::sha1_hash first = id_of('1');
  const lt::sha1_hash second = id_of('2');
  api("action=add-url&s=" + enc(magnet_of(second)) + "&url=" + enc(magnet_of(first)));
  ASSERT_TRUE(eventually([&] { return added_tag(first).has_value(); }));
  EXPECT_FALSE(ses->find_torrent(second).is_valid());
}

TEST_F(WebApiAdd, AddUrlTakesAnUpperCaseMagnetScheme) {
  const lt::sha1_hash id = id_of('u');
  api("action=add-url&url=" + enc("MAGNET:?xt=urn:btih:" + pelmo::engine::info_hash_hex(id)));
  ASSERT_TRUE(eventually([&] { return added_tag(id).has_value(); }));
  EXPECT_TRUE(json_of(api("list=1"))["messages"].is_null());
}

TEST_F(WebApiAdd, AddUrlFetchesATorrentOverHttp) {
  const loopback::test_torrent a = content("a.bin");
  const loopback::test_torrent b = content("b.bin");
  local_http_server web([&](const recorded_request& r) {
    if (r.target == "/a.torrent")
      return scripted_answer::reply(200, std::string(a.bytes.begin(), a.bytes.end()));
    if (r.target == "/b.torrent")
      return scripted_answer::reply(200, std::string(b.bytes.begin(), b.bytes.end()));
    return scripted_answer::reply(404, "");
  });
  const struct {
    const loopback::test_torrent* t;
    const char* path;
    const char* extra;
    pelmo::storage::torrent_tag tag;
  } cases[] = {
      {&a, "/a.torrent", "", pelmo::storage::torrent_tags::webui_dialog},
      {&b, "/b.torrent", "&quiet=t", pelmo::storage::torrent_tags::webui},
  };
  for (const auto& c : cases) {
    api("action=add-url&url=" + enc(web.url(c.path)) + c.extra);
    ASSERT_TRUE(eventually([&] { return added_tag(c.t->id).has_value(); })) << c.path;
    EXPECT_EQ(added_tag(c.t->id), c.tag);
    const lt::torrent_handle h = ses->find_torrent(c.t->id);
    ASSERT_TRUE(h.torrent_file());
    EXPECT_EQ(h.torrent_file()->name(), c.t->name);
  }
  // A failed fetch adds nothing and is reported as a failed add.
  api("action=add-url&url=" + enc(web.url("/missing.torrent")));
  EXPECT_TRUE(eventually([&] { return tasks.add_failures().size() == 1; }));
  EXPECT_EQ(ses->get_torrents().size(), 2u);
}

TEST_F(WebApiAdd, FailedUrlAddsReachTheListsMessages) {
  local_http_server web([](const recorded_request& r) {
    if (r.target == "/junk.torrent") return scripted_answer::reply(200, "no torrent at all");
    return scripted_answer::reply(404, "");
  });
  const auto silent = local_http_server::silent();
  build_webui([](marrowin_webui::options& o) { o.url_fetch_timeout = 500ms; });
  const struct {
    const char* name;
    std::string url;
  } cases[] = {
      {"not found", web.url("/missing.torrent?passkey=s3cret1")},
      {"not a torrent", web.url("/junk.torrent?passkey=s3cret2")},
      {"time-out", silent->url("/slow.torrent?passkey=s3cret3")},
      {"malformed magnet link", "magnet:?xt=urn:btih:s3cret4&dn=x"},
  };
  for (const auto& c : cases) {
    api("action=add-url&quiet=t&url=" + enc(c.url));
    nlohmann::json list;
    EXPECT_TRUE(eventually([&] {
      list = json_of(api("list=1"));
      return !list["messages"].is_null();
    })) << c.name;
    EXPECT_EQ(list["messages"], nlohmann::json::array({{{"code", 1}, {"url", c.url}}})) << c.name;
    // Taken once.
    EXPECT_TRUE(json_of(api("list=1"))["messages"].is_null()) << c.name;
  }
  EXPECT_TRUE(ses->get_torrents().empty());
  // The links may carry passkeys: the log has none of them.
  for (const std::string& line : sink->lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos);
}

// The answer comes before the fetch has ended: every add-url below is answered
// while the server holds all connections unanswered, more than run at once. A
// stop ends them all; a later add by URL is reported as failed.
TEST_F(WebApiAdd, AddUrlFetchesInTheBackgroundUntilStopped) {
  const auto silent = local_http_server::silent();
  build_webui([](marrowin_webui::options& o) { o.url_fetch_timeout = 3600s; });
  const int adds = static_cast<int>(marrowin_webui::max_url_fetches) + 4;
  for (int i = 0; i < adds; ++i)
    api("action=add-url&quiet=t&url=" + enc(silent->url("/t" + std::to_string(i) + ".torrent")));
  EXPECT_TRUE(eventually([&] {
    return silent->connection_count() == static_cast<int>(marrowin_webui::max_url_fetches);
  }));
  EXPECT_TRUE(json_of(api("list=1"))["messages"].is_null());

  webui->stop_url_fetches();
  const std::string late = silent->url("/late.torrent");
  api("action=add-url&quiet=t&url=" + enc(late));
  nlohmann::json list;
  EXPECT_TRUE(eventually([&] {
    list = json_of(api("list=1"));
    return !list["messages"].is_null();
  }));
  EXPECT_EQ(list["messages"], nlohmann::json::array({{{"code", 1}, {"url", late}}}));
  EXPECT_EQ(silent->connection_count(), static_cast<int>(marrowin_webui::max_url_fetches));
  EXPECT_TRUE(ses->get_torrents().empty());
}

TEST_F(WebApiAdd, SlowButSteadyUrlIsAdded) {
  const loopback::test_torrent t = content("slow.bin");
  const std::string body(t.bytes.begin(), t.bytes.end());
  // The head at once, then the body in 80 slices 100 ms apart: longer than the
  // connection's read time-out of a 30 s request.
  local_http_server web([&](const recorded_request&) {
    scripted_answer answer = scripted_answer::raw(
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    const std::size_t slice = (body.size() + 79) / 80;
    for (std::size_t at = 0; at < body.size(); at += slice)
      answer.steps.push_back({100ms, body.substr(at, slice)});
    return answer;
  });
  const http_response r =
      http_request(port, "GET",
                   "/gui/?token=" + users.api_token() +
                       "&action=add-url&quiet=t&url=" + enc(web.url("/s.torrent")),
                   auth_of("admin"), {}, 60s);
  EXPECT_EQ(r.body, R"({"build":10202})");
  ASSERT_TRUE(eventually([&] { return added_tag(t.id).has_value(); }));
  EXPECT_TRUE(json_of(api("list=1"))["messages"].is_null());
}

TEST_F(WebApiAdd, AddUrlRefusesOtherSchemesAndReadOnlyUsers) {
  const loopback::test_torrent t = content("a.bin");
  const struct {
    std::string url;
    const char* user;
    bool listed;  // as a failed add, in the next list's messages
  } cases[] = {
      {"file://" + t.torrent_file.string(), "admin", true},
      {"file:///etc/passwd", "admin", true},
      {t.torrent_file.string(), "admin", true},
      {"ftp://127.0.0.1/a.torrent", "admin", true},
      {"FTP://127.0.0.1/a.torrent", "admin", true},
      {"magnet", "admin", true},
      {magnet_of(id_of('c')), "viewer", false},
  };
  for (const auto& c : cases) {
    const http_response r = api("action=add-url&quiet=true&url=" + enc(c.url), c.user);
    EXPECT_EQ(r.body, R"({"build":10202})") << c.url;
    const nlohmann::json messages = json_of(api("list=1"))["messages"];
    if (c.listed) {
      EXPECT_EQ(messages, nlohmann::json::array({{{"code", 1}, {"url", c.url}}})) << c.url;
    } else {
      EXPECT_TRUE(messages.is_null()) << c.url;
    }
  }
  // Nothing arrives, even after a later add went through.
  const lt::sha1_hash later = id_of('d');
  api("action=add-url&url=" + enc(magnet_of(later)));
  ASSERT_TRUE(eventually([&] { return added_tag(later).has_value(); }));
  EXPECT_EQ(ses->get_torrents().size(), 1u);
  EXPECT_TRUE(json_of(api("list=1"))["messages"].is_null());
  EXPECT_EQ(tasks.add_failures().size(), 6u);
  EXPECT_TRUE(sink->contains("Refused to add a torrent from a URL"));
  EXPECT_TRUE(sink->contains("Failed to add a torrent from a URL"));
}

TEST_F(WebApiAdd, CommitMovesOutOfTheTemporaryFolderKeepingExistingFiles) {
  const loopback::test_torrent t = content("film", 2);
  // The dialog's copy holds junk; the chosen folder already holds the real data.
  const fs::path temp = root.path() / "temp";
  for (int i = 0; i < 2; ++i)
    loopback::write_random_file(temp / "film" / ("part" + std::to_string(i) + ".bin"), 32 * 1024);
  const fs::path dest = root.path() / "dest";
  fs::create_directories(dest);
  fs::copy(root.path() / "content" / "film", dest / "film", fs::copy_options::recursive);

  lt::add_torrent_params p = loopback::add_params(t, temp);
  p.userdata = pelmo::storage::client_data_for_tag(pelmo::storage::torrent_tags::webui_dialog);
  p.flags |= lt::torrent_flags::upload_mode;
  const lt::torrent_handle h = ses->add_torrent(std::move(p));
  ASSERT_TRUE(history_has(t.id));

  const struct { const char* save_path; } refused[] = {{""}, {"/nonexistent/folder"}};
  for (const auto& c : refused) {
    const std::string arg = *c.save_path ? std::string("&save_path=") + c.save_path : "";
    const http_response r = api("action=commit-torrent" + hash_args({t.id}) + arg);
    EXPECT_EQ(json_of(r)["messages"], nlohmann::json::parse(R"([{"code":2}])")) << c.save_path;
  }
  // A file where a folder of the path is needed: named, with the mend.
  const fs::path file = root.path() / "a-file";
  std::ofstream(file) << "not a folder";
  for (const fs::path& through : {file, file / "films"}) {
    const http_response r =
        api("action=commit-torrent" + hash_args({t.id}) + "&save_path=" + enc(through.string()));
    EXPECT_EQ(
        json_of(r)["messages"],
        nlohmann::json::array(
            {{{"code", 2},
              {"message", pelmo::storage::file_on_save_path_error().message() + ": " +
                              file.string() + "; move it or choose another download folder"}}}))
        << through;
  }
  // The data folder, a folder in it and a link to one: refused with the reason.
  fs::create_directories(data_dir / "helper");
  fs::create_directory_symlink(data_dir / "helper", root.path() / "data_link");
  for (const fs::path& inside : {data_dir, data_dir / "helper", root.path() / "data_link"}) {
    const http_response r =
        api("action=commit-torrent" + hash_args({t.id}) + "&save_path=" + enc(inside.string()));
    EXPECT_EQ(json_of(r)["messages"],
              nlohmann::json::array(
                  {{{"code", 2}, {"message", pelmo::session::save_path_in_data_folder_message}}}))
        << inside;
  }
  EXPECT_EQ(h.status(lt::torrent_handle::query_save_path).save_path, temp.string());

  const http_response r =
      api("action=commit-torrent" + hash_args({t.id}) + "&save_path=" + enc(dest.string()));
  EXPECT_EQ(r.body, R"({"build":10202})");
  // Paused: the recheck waits until the torrent is started.
  EXPECT_TRUE(eventually(
      [&] { return h.status(lt::torrent_handle::query_save_path).save_path == dest.string(); }));
  EXPECT_TRUE(has_flag(h, lt::torrent_flags::paused));
  EXPECT_FALSE(has_flag(h, lt::torrent_flags::auto_managed));
  EXPECT_FALSE(has_flag(h, lt::torrent_flags::upload_mode));

  // Started, the check finds the data that was already in the chosen folder.
  api("action=commit-torrent" + hash_args({t.id}) + "&save_path=" + enc(dest.string()) +
      "&start=yes");
  EXPECT_TRUE(eventually([&] {
    const lt::torrent_status st = h.status();
    return (st.flags & lt::torrent_flags::auto_managed) && st.is_seeding &&
           st.state == lt::torrent_status::seeding;
  }));
  for (int i = 0; i < 2; ++i) {
    const std::string name = "film/part" + std::to_string(i) + ".bin";
    EXPECT_EQ(file_bytes(dest / name), file_bytes(root.path() / "content" / name)) << name;
  }
}

// A torrent whose files are still being moved is sent nowhere else before that move
// has ended: refused with the reason, nothing moved. The same target again is
// that move.
TEST_F(WebApiAdd, CommitWhileAMoveOfTheTorrentRunsIsRefused) {
  const loopback::test_torrent t = content("film", 2);
  const fs::path temp = root.path() / "temp";
  const fs::path first = root.path() / "first";
  const fs::path second = root.path() / "second";
  fs::create_directories(first);
  fs::create_directories(second);
  lt::add_torrent_params p = loopback::add_params(t, temp);
  p.userdata = pelmo::storage::client_data_for_tag(pelmo::storage::torrent_tags::webui_dialog);
  p.flags |= lt::torrent_flags::upload_mode;
  const lt::torrent_handle h = ses->add_torrent(std::move(p));
  ASSERT_TRUE(history_has(t.id));
  adder->moving = [&](const lt::sha1_hash& id, const std::string& target) {
    return id == t.id && target != first.string();
  };

  const nlohmann::json refused = json_of(
      api("action=commit-torrent" + hash_args({t.id}) + "&save_path=" + enc(second.string())));
  EXPECT_EQ(refused["messages"],
            nlohmann::json::array(
                {{{"code", 2},
                  {"message",
                   "The torrent's files are still being moved: ask again once that move has "
                   "ended"}}}));
  EXPECT_EQ(h.status(lt::torrent_handle::query_save_path).save_path, temp.string());
  EXPECT_TRUE(has_flag(h, lt::torrent_flags::upload_mode));

  const http_response r =
      api("action=commit-torrent" + hash_args({t.id}) + "&save_path=" + enc(first.string()));
  EXPECT_EQ(r.body, R"({"build":10202})");
  EXPECT_TRUE(eventually(
      [&] { return h.status(lt::torrent_handle::query_save_path).save_path == first.string(); }));
}

TEST_F(WebApiAdd, CommitNeverLeavesADifferentFileToTheDownload) {
  const loopback::test_torrent t = content("film", 2);
  const loopback::test_torrent named_like_data = content("Pelmora", 2);
  const lt::sha1_hash magnet = id_of('m');
  for (const loopback::test_torrent* added : {&t, &named_like_data}) {
    lt::add_torrent_params p = loopback::add_params(*added, root.path() / "temp");
    p.userdata = pelmo::storage::client_data_for_tag(pelmo::storage::torrent_tags::webui_dialog);
    p.flags |= lt::torrent_flags::upload_mode;
    ses->add_torrent(std::move(p));
    ASSERT_TRUE(history_has(added->id));
  }
  api("action=add-url&url=" + enc(magnet_of(magnet)));
  ASSERT_TRUE(history_has(magnet));

  const fs::path real = root.path() / "content" / "film";
  const fs::path other = root.path() / "other" / "film";
  loopback::write_random_file(other / "part0.bin", 32 * 1024);  // same size, other bytes
  const fs::path shorter = root.path() / "shorter" / "film";
  fs::create_directories(shorter);
  fs::copy_file(real / "part0.bin", shorter / "part0.bin");
  loopback::write_random_file(shorter / "part1.bin", 1000);
  const fs::path linked = root.path() / "linked" / "film";
  fs::create_directories(linked);
  fs::create_symlink(real / "part0.bin", linked / "part0.bin");
  const struct {
    lt::sha1_hash id;
    fs::path folder;
    std::string message;
  } refused[] = {
      {t.id, other.parent_path(), "film/part0.bin"},
      {t.id, shorter.parent_path(), "film/part1.bin"},
      {t.id, linked.parent_path(), "film/part0.bin"},
      // A folder that holds the data folder: the torrent's files would land in it.
      {named_like_data.id, data_dir.parent_path(),
       pelmo::session::save_path_in_data_folder_message},
      {magnet, root.path() / "other", "not known yet"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.folder);
    const std::string before = file_bytes(other / "part0.bin");
    const nlohmann::json reply = json_of(api("action=commit-torrent" + hash_args({c.id}) +
                                             "&save_path=" + enc(c.folder.string()) + "&start=1"));
    ASSERT_EQ(reply["messages"].size(), 1u);
    EXPECT_EQ(reply["messages"][0]["code"], 2);
    EXPECT_NE(reply["messages"][0]["message"].get<std::string>().find(c.message),
              std::string::npos);
    EXPECT_EQ(file_bytes(other / "part0.bin"), before);
  }
  for (const lt::sha1_hash& id : {t.id, named_like_data.id}) {
    const lt::torrent_handle h = ses->find_torrent(id);
    EXPECT_EQ(h.status(lt::torrent_handle::query_save_path).save_path,
              (root.path() / "temp").string());
    EXPECT_TRUE(has_flag(h, lt::torrent_flags::upload_mode));
  }
  EXPECT_TRUE(fs::is_symlink(linked / "part0.bin"));
  EXPECT_EQ(fs::file_size(shorter / "part1.bin"), 1000u);
}

// Another user's folder or file in a shared download folder, where the
// torrent's folder or file would go, is theirs even when it holds the torrent's
// very data: committing there is refused with a message that says so, and the
// torrent stays where it waits. Ours in the same place is used.
TEST_F(WebApiAdd, CommitIntoAnotherUsersFolderOrFileIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user (nobody)";
  const loopback::test_torrent album = content("album", 2);
  const loopback::test_torrent song = content("song.bin");
  const fs::path temp = root.path() / "temp";
  for (const loopback::test_torrent* t : {&album, &song}) {
    lt::add_torrent_params p = loopback::add_params(*t, temp);
    p.userdata = pelmo::storage::client_data_for_tag(pelmo::storage::torrent_tags::webui_dialog);
    p.flags |= lt::torrent_flags::upload_mode;
    ses->add_torrent(std::move(p));
    ASSERT_TRUE(history_has(t->id));
  }
  const fs::path shared = root.path() / "shared";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  fs::copy(root.path() / "content" / "album", shared / "album", fs::copy_options::recursive);
  fs::copy(root.path() / "content" / "song.bin", shared / "song.bin");
  for (const char* name : {"album", "album/part0.bin", "album/part1.bin", "song.bin"})
    ASSERT_EQ(::chown((shared / name).c_str(), 65534, 65534), 0) << name;

  // Each names the entry at fault where it stands.
  const struct {
    const loopback::test_torrent* t;
    std::string message;
  } refused[] = {
      {&album, "Another user's folder stands where the torrent's files go (not used): " +
                   (shared / "album").string() +
                   "; move it away or choose another download folder"},
      {&song, "Another user's file stands where the torrent's files go (not used): " +
                  (shared / "song.bin").string() +
                  "; move it away or choose another download folder"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.t->name);
    const nlohmann::json reply = json_of(api("action=commit-torrent" + hash_args({c.t->id}) +
                                             "&save_path=" + enc(shared.string()) + "&start=1"));
    ASSERT_EQ(reply["messages"].size(), 1u);
    EXPECT_EQ(reply["messages"][0]["code"], 2);
    EXPECT_EQ(reply["messages"][0]["message"], c.message);
    const lt::torrent_handle h = ses->find_torrent(c.t->id);
    EXPECT_EQ(h.status(lt::torrent_handle::query_save_path).save_path, temp.string());
    EXPECT_TRUE(has_flag(h, lt::torrent_flags::upload_mode));
  }

  // Once they are ours, the same data is the torrent's own.
  for (const char* name : {"album", "album/part0.bin", "album/part1.bin", "song.bin"})
    ASSERT_EQ(::chown((shared / name).c_str(), ::geteuid(), ::getegid()), 0) << name;
  for (const loopback::test_torrent* t : {&album, &song}) {
    SCOPED_TRACE(t->name);
    const http_response r = api("action=commit-torrent" + hash_args({t->id}) +
                                "&save_path=" + enc(shared.string()) + "&start=1");
    EXPECT_EQ(r.body, R"({"build":10202})");
    const lt::torrent_handle h = ses->find_torrent(t->id);
    EXPECT_TRUE(eventually([&] {
      const lt::torrent_status st = h.status(lt::torrent_handle::query_save_path);
      return st.save_path == shared.string() && st.is_seeding;
    }));
  }
}

// Folders another client of the user's left 0775, three levels deep, are the
// user's own while their group holds no one else (root's group, here): the
// commit keeps the data there and seeds it. The same folders of a group that
// holds other accounts are refused with a message that names every one of them
// and the one command that mends them; nothing moves.
TEST_F(WebApiAdd, CommitIntoGroupWritableFoldersGoesByWhoTheirGroupHolds) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders another group";
  const fs::path source = root.path() / "content" / "Nest Pack";
  loopback::write_random_file(source / "alpha" / "a1.bin", 32 * 1024);
  loopback::write_random_file(source / "alpha" / "deep" / "a2.bin", 16 * 1024);
  const loopback::test_torrent nest =
      loopback::make_torrent(source, root.path() / "torrents" / "nest.torrent");
  const fs::path temp = root.path() / "temp";
  lt::add_torrent_params p = loopback::add_params(nest, temp);
  p.userdata = pelmo::storage::client_data_for_tag(pelmo::storage::torrent_tags::webui_dialog);
  p.flags |= lt::torrent_flags::upload_mode;
  ses->add_torrent(std::move(p));
  ASSERT_TRUE(history_has(nest.id));
  const fs::path kept = root.path() / "kept";
  fs::create_directories(kept);
  fs::copy(source, kept / "Nest Pack", fs::copy_options::recursive);
  const fs::path folders[] = {kept / "Nest Pack", kept / "Nest Pack" / "alpha",
                              kept / "Nest Pack" / "alpha" / "deep"};
  const auto give_group = [&](gid_t gid) {
    for (const fs::path& folder : folders) {
      ASSERT_EQ(::chown(folder.c_str(), static_cast<uid_t>(-1), gid), 0);
      ASSERT_EQ(::chmod(folder.c_str(), 0775), 0);
    }
  };
  ASSERT_NE(::getgrgid(65534), nullptr);
  give_group(65534);
  const nlohmann::json reply = json_of(api("action=commit-torrent" + hash_args({nest.id}) +
                                           "&save_path=" + enc(kept.string()) + "&start=1"));
  ASSERT_EQ(reply["messages"].size(), 1u);
  EXPECT_EQ(reply["messages"][0]["code"], 2);
  const std::string top = (kept / "Nest Pack").string();
  EXPECT_EQ(reply["messages"][0]["message"],
            "Folders other users can write stand where the torrent's files go (not used): " + top +
                ", " + top + "/alpha, " + top +
                "/alpha/deep; make them sticky with one command and try again: chmod +t -- '" +
                top + "' '" + top + "/alpha' '" + top + "/alpha/deep'");
  const lt::torrent_handle h = ses->find_torrent(nest.id);
  EXPECT_EQ(h.status(lt::torrent_handle::query_save_path).save_path, temp.string());

  give_group(0);
  const http_response r = api("action=commit-torrent" + hash_args({nest.id}) +
                              "&save_path=" + enc(kept.string()) + "&start=1");
  EXPECT_EQ(r.body, R"({"build":10202})");
  EXPECT_TRUE(eventually([&] {
    const lt::torrent_status st = h.status(lt::torrent_handle::query_save_path);
    return st.save_path == kept.string() && st.is_seeding;
  }));
}

// What another user put in the shared temporary folder, where the add dialog's
// torrents once waited under their own names: a file where one torrent's file
// would be, a link to a folder of this user's where another's folder would be.
// Committing the one and removing the other with its data leave both alone: each
// waits in a private folder of its own.
TEST_F(WebApiAdd, WaitingTorrentsLeaveTheTemporaryFolderAlone) {
  const fs::path tmp = root.path() / "tmp";
  fs::create_directories(tmp);
  const scoped_env tmpdir("TMPDIR", tmp.c_str());
  const loopback::test_torrent film = content("film", 2);
  const loopback::test_torrent album = content("album", 2);
  loopback::write_random_file(tmp / "film" / "part0.bin", 32 * 1024);
  const fs::path mine = root.path() / "mine";
  loopback::write_random_file(mine / "part0.bin", 32 * 1024);
  fs::create_directory_symlink(mine, tmp / "album");
  const std::string planted = file_bytes(tmp / "film" / "part0.bin");
  const std::string kept = file_bytes(mine / "part0.bin");

  for (const loopback::test_torrent* t : {&film, &album}) {
    const lt::add_torrent_params dialog =
        webui->make_add_params(pelmo::storage::torrent_tags::webui_dialog);
    struct stat st {};
    ASSERT_EQ(::lstat(dialog.save_path.c_str(), &st), 0) << dialog.save_path;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::is_empty(dialog.save_path));
    lt::add_torrent_params p = loopback::add_params(*t, dialog.save_path);
    p.userdata = dialog.userdata;
    p.flags = dialog.flags;
    lt::error_code ec;
    ASSERT_TRUE(pelmo::storage::add_torrent_to(*adder, std::move(p), ec)) << ec.message();
    ASSERT_TRUE(history_has(t->id));
  }
  EXPECT_NE(ses->find_torrent(film.id).status(lt::torrent_handle::query_save_path).save_path,
            ses->find_torrent(album.id).status(lt::torrent_handle::query_save_path).save_path);

  const fs::path dest = root.path() / "dest";
  fs::create_directories(dest);
  const lt::torrent_handle h = ses->find_torrent(film.id);
  api("action=commit-torrent" + hash_args({film.id}) + "&save_path=" + enc(dest.string()) +
      "&start=1");
  EXPECT_TRUE(eventually(
      [&] { return h.status(lt::torrent_handle::query_save_path).save_path == dest.string(); }));

  const auto deletions = [&] {
    return alert_count(lt::torrent_deleted_alert::alert_type) +
           alert_count(lt::torrent_delete_failed_alert::alert_type);
  };
  const int before = deletions();
  api("action=removedata" + hash_args({album.id}));
  EXPECT_TRUE(eventually([&] { return deletions() > before; }));

  EXPECT_EQ(file_bytes(tmp / "film" / "part0.bin"), planted);
  EXPECT_NE(file_bytes(dest / "film" / "part0.bin"), planted);
  EXPECT_TRUE(fs::is_symlink(tmp / "album"));
  EXPECT_EQ(file_bytes(mine / "part0.bin"), kept);
}

// Each torrent added through the dialog waits in a folder of its own; the folder
// goes once the torrent leaves the dialog, committed, discarded or removed with
// its data, and nothing is left in the temporary folder but the empty
// "pelmo-waiting-<uid>".
TEST_F(WebApiAdd, WaitingFoldersGoWhenTorrentsLeaveTheDialog) {
  const fs::path tmp = root.path() / "tmp";
  fs::create_directories(tmp);
  const scoped_env tmpdir("TMPDIR", tmp.c_str());
  const fs::path waiting = tmp / ("pelmo-waiting-" + std::to_string(::geteuid()));
  const loopback::test_torrent committed = content("committed.bin");
  const loopback::test_torrent discarded = content("discarded.bin");
  const loopback::test_torrent removed = content("removed.bin");
  local_http_server web([&](const recorded_request& r) {
    for (const loopback::test_torrent* t : {&committed, &discarded, &removed})
      if (r.target == "/" + t->name + ".torrent")
        return scripted_answer::reply(200, std::string(t->bytes.begin(), t->bytes.end()));
    return scripted_answer::reply(404, "");
  });
  settings->set_int("gui.show_add_torrent_dialog", 1);
  std::map<std::string, fs::path> folders;
  for (const loopback::test_torrent* t : {&committed, &discarded, &removed}) {
    api("action=add-url&url=" + enc(web.url("/" + t->name + ".torrent")));
    ASSERT_TRUE(eventually([&] { return added_tag(t->id).has_value(); })) << t->name;
    ASSERT_TRUE(history_has(t->id));
    folders[t->name] =
        ses->find_torrent(t->id).status(lt::torrent_handle::query_save_path).save_path;
    EXPECT_EQ(folders[t->name].parent_path(), waiting) << t->name;
    EXPECT_TRUE(fs::is_directory(folders[t->name])) << t->name;
  }

  const fs::path dest = root.path() / "dest";
  fs::create_directories(dest);
  const lt::torrent_handle h = ses->find_torrent(committed.id);
  api("action=commit-torrent" + hash_args({committed.id}) + "&save_path=" + enc(dest.string()));
  EXPECT_FALSE(fs::exists(folders[committed.name]));
  EXPECT_TRUE(eventually(
      [&] { return h.status(lt::torrent_handle::query_save_path).save_path == dest.string(); }));
  EXPECT_TRUE(fs::exists(folders[discarded.name]));

  api("action=discard-torrent" + hash_args({discarded.id}));
  EXPECT_FALSE(fs::exists(folders[discarded.name]));
  const int deleted = alert_count(lt::torrent_deleted_alert::alert_type);
  api("action=removedata" + hash_args({removed.id}));
  EXPECT_FALSE(fs::exists(folders[removed.name]));
  EXPECT_TRUE(
      eventually([&] { return alert_count(lt::torrent_deleted_alert::alert_type) > deleted; }));
  EXPECT_EQ(alert_count(lt::torrent_delete_failed_alert::alert_type), 0);
  EXPECT_TRUE(fs::is_empty(waiting));
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp), fs::directory_iterator()), 1);
}

// Another user's folder (or a link) holds this user's shared waiting name: the
// torrents wait in a folder made for this run, which goes with the last of them,
// and the temporary folder is left as it was.
TEST_F(WebApiAdd, AWaitingFolderOfItsOwnGoesWhenTheSharedNameIsTaken) {
  const fs::path tmp = root.path() / "tmp";
  fs::create_directories(tmp);
  const scoped_env tmpdir("TMPDIR", tmp.c_str());
  const fs::path taken = tmp / ("pelmo-waiting-" + std::to_string(::geteuid()));
  const fs::path mine = root.path() / "mine";
  fs::create_directories(mine);
  const bool root_user = ::geteuid() == 0;
  if (root_user) {
    fs::create_directories(taken);
    ASSERT_EQ(::chown(taken.c_str(), 65534, 65534), 0);
  } else {
    fs::create_directory_symlink(mine, taken);
  }
  const loopback::test_torrent first = content("first.bin");
  const loopback::test_torrent second = content("second.bin");
  local_http_server web([&](const recorded_request& r) {
    for (const loopback::test_torrent* t : {&first, &second})
      if (r.target == "/" + t->name + ".torrent")
        return scripted_answer::reply(200, std::string(t->bytes.begin(), t->bytes.end()));
    return scripted_answer::reply(404, "");
  });
  settings->set_int("gui.show_add_torrent_dialog", 1);
  std::map<std::string, fs::path> folders;
  for (const loopback::test_torrent* t : {&first, &second}) {
    api("action=add-url&url=" + enc(web.url("/" + t->name + ".torrent")));
    ASSERT_TRUE(eventually([&] { return added_tag(t->id).has_value(); })) << t->name;
    ASSERT_TRUE(history_has(t->id));
    folders[t->name] =
        ses->find_torrent(t->id).status(lt::torrent_handle::query_save_path).save_path;
    EXPECT_NE(folders[t->name].parent_path(), taken) << t->name;
    EXPECT_EQ(folders[t->name].parent_path().parent_path(), tmp) << t->name;
  }
  const fs::path own = folders[first.name].parent_path();
  EXPECT_EQ(folders[second.name].parent_path(), own);

  api("action=discard-torrent" + hash_args({first.id}));
  EXPECT_FALSE(fs::exists(folders[first.name]));
  EXPECT_TRUE(fs::is_directory(own));
  const fs::path dest = root.path() / "dest";
  fs::create_directories(dest);
  api("action=commit-torrent" + hash_args({second.id}) + "&save_path=" + enc(dest.string()));
  EXPECT_FALSE(fs::exists(folders[second.name]));
  EXPECT_FALSE(fs::exists(own));
  // Only what the other user made is left.
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(tmp)) left.push_back(e.path());
  EXPECT_EQ(left, std::vector<fs::path>{taken});
  EXPECT_TRUE(fs::is_empty(mine));
}

TEST_F(WebApiAdd, CreateTorrentRefusals) {
  const fs::path src = root.path() / "src";
  loopback::write_random_file(src / "a.bin", 1024);
  fs::create_directories(root.path() / "empty_src" / ".hidden_dir");
  loopback::write_random_file(root.path() / "empty_src" / ".hidden", 100);
  fs::create_directories(root.path() / "dir.torrent");
  const std::string out = root.file("out.torrent");
  const std::string s = enc(src.string());
  const struct {
    std::string args;
    const char* message;
  } cases[] = {
      {"&torrent=" + enc(out) + "&torrent_path=x&files=" + s,
       "Only use torrent or (torrent_path and torrent_file)"},
      {"&torrent=" + enc(out) + "&torrent_file=x&files=" + s,
       "Only use torrent or (torrent_path and torrent_file)"},
      {"&torrent_path=" + enc(root.path().string()) + "&files=" + s,
       "Missing torrent or (torrent_path and torrent_file)"},
      {"&files=" + s, "Missing torrent or (torrent_path and torrent_file)"},
      {"&torrent=" + enc(out), "Missing file path"},
      {"&torrent=" + enc(out) + "&files=" + enc(out), "Torrent file can't be torrent source"},
      {"&torrent=" + enc(root.file("dir")) + "&files=" + s,
       "Torrent file can't be existing directory"},
      {"&torrent=" + enc(out) + "&files=" + enc(root.file("empty_src")), "No files specified"},
      {"&torrent=" + enc(out) + "&files=" + enc(root.file("missing")), "No files specified"},
      // The data folder, through a link too, or a link at the target that leads there.
      {"&torrent=" + enc((data_dir / "users.conf").string()) + "&files=" + s,
       torrent_file_in_data_folder_message},
      {"&torrent_path=" + enc(root.file("data_link")) + "&torrent_file=x&files=" + s,
       torrent_file_in_data_folder_message},
      {"&torrent=" + enc(root.file("planted.torrent")) + "&files=" + s,
       torrent_file_in_data_folder_message},
  };
  fs::create_directory_symlink(data_dir, root.path() / "data_link");
  fs::create_symlink(data_dir / "x.torrent", root.path() / "planted.torrent");
  std::ofstream(data_dir / "users.conf.torrent") << "users";
  for (const auto& c : cases) {
    std::ofstream(out) << "old";
    const nlohmann::json j = json_of(api("action=create-torrent" + c.args));
    EXPECT_EQ(j.value("message", ""), c.message) << c.args;
    EXPECT_FALSE(j.contains("completed")) << c.args;
    // A refusal leaves the old target as it was.
    EXPECT_EQ(file_bytes(out), "old") << c.args;
  }
  EXPECT_EQ(file_bytes(data_dir / "users.conf.torrent"), "users");
  EXPECT_FALSE(fs::exists(data_dir / "x.torrent"));
  EXPECT_FALSE(fs::exists(data_dir / "x.torrent.torrent"));

  // A read-only user can neither write nor share anything.
  fs::remove(out);
  const http_response r =
      api("action=create-torrent&torrent=" + enc(out) + "&files=" + s, "viewer");
  EXPECT_EQ(r.body, R"({"build":10202})");
  EXPECT_FALSE(fs::exists(out));
  EXPECT_TRUE(ses->get_torrents().empty());
}

// The data folder holds the users, the settings and the store: none of it is ever
// shared, whichever way the source leads there.
TEST_F(WebApiAdd, CreateTorrentNeverSharesTheDataFolder) {
  loopback::write_random_file(data_dir / "users.conf", 100);
  loopback::write_random_file(data_dir / "settings.dat", 100);
  const fs::path sibling = data_dir.parent_path() / "shared";
  loopback::write_random_file(sibling / "film.bin", 1024);
  fs::create_directory_symlink(data_dir, root.path() / "data_link");
  // A folder of the user's own with a link inside that leads into the data folder.
  loopback::write_random_file(root.path() / "holder" / "film.bin", 1024);
  fs::create_directory_symlink(data_dir, root.path() / "holder" / "inner");
  const struct {
    const char* what;
    fs::path files;
    bool refused;
  } cases[] = {
      {"the data folder", data_dir, true},
      {"the data folder with a trailing slash", data_dir / "", true},
      {"a file in it", data_dir / "users.conf", true},
      {"its parent", data_dir.parent_path(), true},
      {"a folder above that", root.path(), true},
      {"a link to it", root.path() / "data_link", true},
      {"a file through that link", root.path() / "data_link" / "settings.dat", true},
      {"a folder with a link into it", root.path() / "holder", true},
      {"a folder beside it", sibling, false},
  };
  const fs::path out = root.path() / "out" / "d.torrent";
  fs::create_directories(out.parent_path());
  std::size_t added = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(out);
    const nlohmann::json j = json_of(api("action=create-torrent&torrent=" + enc(out.string()) +
                                         "&files=" + enc(c.files.string())));
    if (c.refused) {
      EXPECT_EQ(j.value("message", ""), torrent_source_in_data_folder_message);
      EXPECT_FALSE(j.contains("completed"));
      EXPECT_FALSE(fs::exists(out));
    } else {
      EXPECT_EQ(j.value("completed", false), true) << j.dump();
      EXPECT_TRUE(fs::exists(out));
      ++added;
    }
    EXPECT_TRUE(eventually([&] { return ses->get_torrents().size() == added; }));
  }
}

TEST_F(WebApiAdd, CreateTorrentNamesItsTarget) {
  const fs::path outdir = root.path() / "out";
  fs::create_directories(outdir);
  const struct {
    std::string args;
    fs::path written;
  } cases[] = {
      {"&torrent_path=" + enc(outdir.string()) + "&torrent_file=x", outdir / "x.torrent"},
      {"&torrent_path=" + enc(outdir.string() + "/") + "&torrent_file=y.torrent",
       outdir / "y.torrent"},
      {"&torrent=" + enc((outdir / "a.TORRENT").string()), outdir / "a.TORRENT.torrent"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path file = root.path() / ("single" + std::to_string(n++) + ".bin");
    loopback::write_random_file(file, 2048);
    const nlohmann::json j =
        json_of(api("action=create-torrent" + c.args + "&files=" + enc(file.string()) + "&priv=1"));
    EXPECT_EQ(j.value("completed", false), true) << j.dump();
    ASSERT_TRUE(fs::exists(c.written)) << c.written;
    const lt::torrent_info ti(c.written.string());
    EXPECT_TRUE(ti.priv());
    EXPECT_EQ(ti.files().num_files(), 1);
  }
}

// A created .torrent is the user's file: its mode is the one the user's umask
// gives, not the program's private one; the file is whole when the answer comes.
TEST_F(WebApiAdd, CreatedTorrentFileHasTheUmasksMode) {
  const struct {
    mode_t mask;
    mode_t mode;
  } cases[] = {{022, 0644}, {077, 0600}, {002, 0664}};
  int n = 0;
  for (const auto& c : cases) {
    const fs::path file = root.path() / ("shared" + std::to_string(n) + ".bin");
    loopback::write_random_file(file, 4096);
    const fs::path out = root.path() / ("shared" + std::to_string(n++) + ".torrent");
    const mode_t old_mask = ::umask(c.mask);
    const nlohmann::json j = json_of(
        api("action=create-torrent&torrent=" + enc(out.string()) + "&files=" + enc(file.string())));
    ::umask(old_mask);
    EXPECT_EQ(j.value("completed", false), true) << j.dump();
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0) << out;
    EXPECT_EQ(st.st_mode & 07777, c.mode) << out;
    EXPECT_EQ(lt::torrent_info(out.string()).files().num_files(), 1);
  }
  // No temporary file stays behind.
  for (const auto& entry : fs::directory_iterator(root.path()))
    EXPECT_NE(entry.path().filename().string().rfind(".shared", 0), 0u) << entry.path();
}

TEST_F(WebApiAdd, CreatedTorrentIsSeededAndDownloadsElsewhere) {
  const fs::path src = root.path() / "share" / "album";
  loopback::write_random_file(src / "one.bin", 100 * 1024);
  loopback::write_random_file(src / "sub" / "two.bin", 50 * 1024);
  loopback::write_random_file(src / ".secret", 10);
  loopback::write_random_file(src / ".git" / "config", 10);
  const std::string out = root.file("album.torrent");
  const http_response r =
      api("action=create-torrent&torrent=" + enc(out) + "&files=" + enc(src.string()) +
          "&name=Album&start=1&t=" + enc("http://127.0.0.1:1/announce?k=1") + "&t=" +
          enc("http://127.0.0.2:1/announce") + "&url_seed=" + enc("http://127.0.0.1:1/ws/"));
  const nlohmann::json j = json_of(r);
  ASSERT_EQ(j.value("completed", false), true) << r.body;

  auto ti = std::make_shared<lt::torrent_info>(out);
  EXPECT_EQ(ti->name(), "album");
  EXPECT_EQ(ti->comment(), "Album");
  EXPECT_FALSE(ti->priv());
  EXPECT_FALSE(ti->info_hashes().has_v2());
  ASSERT_EQ(ti->files().num_files(), 2);
  for (const lt::file_index_t i : ti->files().file_range())
    EXPECT_EQ(ti->files().file_path(i).find("/."), std::string::npos);
  ASSERT_EQ(ti->trackers().size(), 2u);
  EXPECT_EQ(ti->trackers()[0].url, "http://127.0.0.1:1/announce?k=1");
  EXPECT_EQ(ti->trackers()[0].tier, 0);
  EXPECT_EQ(ti->trackers()[1].url, "http://127.0.0.2:1/announce");
  EXPECT_EQ(ti->trackers()[1].tier, 1);
  ASSERT_EQ(ti->web_seeds().size(), 1u);
  EXPECT_EQ(ti->web_seeds()[0].url, "http://127.0.0.1:1/ws/");

  const lt::sha1_hash id = pelmo::engine::torrent_id(ti->info_hashes());
  ASSERT_TRUE(history_has(id, [](const lt::torrent_status& st) { return st.is_seeding; }));
  EXPECT_EQ(added_tag(id), pelmo::storage::torrent_tags::webui);
  EXPECT_EQ(history->status_of(id).save_path, (root.path() / "share").string() + "/");

  auto leecher = loopback::make_session();
  lt::add_torrent_params p;
  p.ti = ti;
  p.save_path = root.file("leech");
  const lt::torrent_handle h = leecher->add_torrent(std::move(p));
  h.remove_url_seed("http://127.0.0.1:1/ws/");
  loopback::connect(h, *ses);
  EXPECT_TRUE(loopback::wait_until(*leecher, std::chrono::seconds(20),
                                   [&] { return h.status().is_seeding; }));
}

// A 0775 folder is shared as it lies while its group holds no one else (root's,
// here); of a group that holds other accounts, the torrent would stop at once:
// none is made, and the answer names the folder and the mend.
TEST_F(WebApiAdd, CreateTorrentOfAGroupWritableFolderGoesByWhoItsGroupHolds) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder another group";
  const fs::path src = root.path() / "share" / "pack";
  loopback::write_random_file(src / "alpha" / "one.bin", 40 * 1024);
  const std::string out = root.file("pack.torrent");
  const std::string args =
      "action=create-torrent&torrent=" + enc(out) + "&files=" + enc(src.string()) + "&start=1";
  ASSERT_EQ(::chmod(src.c_str(), 0775), 0);
  ASSERT_EQ(::chown(src.c_str(), static_cast<uid_t>(-1), 65534), 0);
  const nlohmann::json refused = json_of(api(args));
  EXPECT_FALSE(refused.value("completed", false));
  EXPECT_NE(refused.value("message", std::string()).find(src.string() + "; its group "),
            std::string::npos)
      << refused.dump();
  EXPECT_FALSE(fs::exists(out));

  ASSERT_EQ(::chown(src.c_str(), static_cast<uid_t>(-1), 0), 0);
  const http_response r = api(args);
  ASSERT_EQ(json_of(r).value("completed", false), true) << r.body;
  const lt::sha1_hash id = pelmo::engine::torrent_id(lt::torrent_info(out).info_hashes());
  EXPECT_TRUE(history_has(id, [](const lt::torrent_status& st) { return st.is_seeding; }));
}

// A script adds a .torrent and at once acts on it: the action waits until the
// history lists the torrent, then takes effect. Meanwhile the history hears of no
// add (its alerts wait behind the fixture's lock), as on a loaded machine.
TEST_F(WebApiAdd, ActionsRightAfterAnAddAreCarriedOut) {
  const fs::path chosen = root.path() / "chosen";
  fs::create_directories(chosen);
  const auto status = [this](const lt::sha1_hash& id) {
    return ses->find_torrent(id).status(lt::torrent_handle::query_save_path);
  };
  const struct {
    std::string args;
    std::function<bool(const lt::sha1_hash&)> done;
  } cases[] = {
      {"action=commit-torrent&start=yes&save_path=" + enc(chosen.string()),
       [&](const lt::sha1_hash& id) {
         const lt::torrent_status st = status(id);
         return st.save_path == chosen.string() && !(st.flags & lt::torrent_flags::upload_mode);
       }},
      {"action=discard-torrent",
       [&](const lt::sha1_hash& id) { return !ses->find_torrent(id).is_valid(); }},
      {"action=stop",
       [&](const lt::sha1_hash& id) {
         const lt::torrent_status st = status(id);
         return (st.flags & lt::torrent_flags::paused) &&
                !(st.flags & lt::torrent_flags::auto_managed);
       }},
      {"action=start",
       [&](const lt::sha1_hash& id) {
         const lt::torrent_status st = status(id);
         return !(st.flags & lt::torrent_flags::upload_mode) &&
                (st.flags & lt::torrent_flags::auto_managed);
       }},
      {"action=remove", [&](const lt::sha1_hash& id) { return !ses->find_torrent(id).is_valid(); }},
      {"action=setprio&p=0&f=0",
       [&](const lt::sha1_hash& id) {
         const auto priorities = ses->find_torrent(id).get_file_priorities();
         return !priorities.empty() && priorities[0] == lt::dont_download;
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const loopback::test_torrent t = content("quick" + std::to_string(n++));
    std::unique_lock<std::mutex> alerts_held(m_mutex);
    const http_response added = upload(t);
    ASSERT_EQ(added.status, 200) << added.body;
    auto answer = std::async(std::launch::async, [&] { return api(c.args + hash_args({t.id})); });
    // Not answered as done while the history has not listed the torrent.
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    alerts_held.unlock();
    const http_response r = answer.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(eventually([&] { return c.done(t.id); }));
  }
  // A hash no torrent has and no add is under way for: the ordinary answer.
  EXPECT_EQ(api("action=stop&hash=" + std::string(40, 'e')).body, R"({"build":10202})");
}

// The web UI uploads a .torrent and at once asks for the list, before the history
// hears of the add (its alerts wait behind the fixture's lock): the list waits for
// it and shows it, in the add dialog's rows or in the list's.
TEST_F(WebApiAdd, AListRightAfterAnAddShowsIt) {
  const struct {
    int show_dialog;
    const char* rows;
  } cases[] = {{1, "torrentpd"}, {0, "torrents"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    settings->set_int("gui.show_add_torrent_dialog", c.show_dialog);
    const loopback::test_torrent t = content(std::string("listed-") + c.rows);
    std::unique_lock<std::mutex> alerts_held(m_mutex);
    const http_response added = upload(t);
    ASSERT_EQ(added.status, 200) << added.body;
    auto answer = std::async(std::launch::async, [&] { return api("list=1"); });
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    alerts_held.unlock();
    const nlohmann::json list = json_of(answer.get());
    std::vector<std::string> listed;
    for (const nlohmann::json& row : list[c.rows]) listed.push_back(row[0].get<std::string>());
    EXPECT_NE(std::find(listed.begin(), listed.end(), pelmo::engine::info_hash_hex(t.id)),
              listed.end())
        << list.dump();
  }
}

// A script adds a .torrent by its http URL with the add dialog off and at once acts
// on its info-hash. The site holds its answer until the action waits for the
// fetch: the torrent's hash is unknown until then. Each action takes effect.
TEST_F(WebApiAdd, ActionsRightAfterAnAddByUrlAreCarriedOut) {
  ASSERT_EQ(api("action=setsetting&s=gui.show_add_torrent_dialog&v=0").status, 200);
  const fs::path chosen = root.path() / "chosen";
  fs::create_directories(chosen);
  const std::vector<url_add_action> cases = url_add_actions(chosen);
  // One torrent per case and one that no action names; each answer waits for its gate.
  const std::size_t count = std::size(cases) + 1;
  std::vector<loopback::test_torrent> torrents;
  std::vector<std::promise<void>> gates(count);
  std::map<std::string, std::pair<std::string, std::shared_future<void>>> answers;
  for (std::size_t i = 0; i < count; ++i) {
    torrents.push_back(content("fetched" + std::to_string(i)));
    answers["/" + std::to_string(i) + ".torrent"] = {
        std::string(torrents[i].bytes.begin(), torrents[i].bytes.end()),
        gates[i].get_future().share()};
  }
  local_http_server web([&](const recorded_request& r) {
    const auto it = answers.find(r.target);
    if (it == answers.end()) return scripted_answer::reply(404, "");
    it->second.second.wait_for(60s);
    return scripted_answer::reply(200, it->second.first);
  });
  const auto add_by_url = [&](std::size_t i) {
    return api("action=add-url&s=" + enc(web.url("/" + std::to_string(i) + ".torrent")));
  };

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.args);
    const lt::sha1_hash id = torrents[i].id;
    ASSERT_FALSE(set_start_stopped(c.start_stopped).contains("messages"));
    ASSERT_EQ(add_by_url(i).status, 200);
    auto answer = std::async(std::launch::async, [&] { return api(c.args + hash_args({id})); });
    EXPECT_TRUE(eventually([&] { return webui->actions_waiting_for_url_adds() == 1; }));
    gates[i].set_value();
    const http_response r = answer.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"build":10202})");
    EXPECT_TRUE(eventually([&] { return c.done(id); }));
  }

  // An action whose torrent no fetch brings: the ordinary answer once the fetch has
  // ended, and the torrent fetched meanwhile untouched.
  ASSERT_FALSE(set_start_stopped(false).contains("messages"));
  const std::size_t last = count - 1;
  ASSERT_EQ(add_by_url(last).status, 200);
  auto answer = std::async(std::launch::async,
                           [&] { return api("action=stop&hash=" + std::string(40, 'e')); });
  EXPECT_TRUE(eventually([&] { return webui->actions_waiting_for_url_adds() == 1; }));
  gates[last].set_value();
  EXPECT_EQ(answer.get().body, R"({"build":10202})");
  const lt::torrent_handle untouched = ses->find_torrent(torrents[last].id);
  ASSERT_TRUE(untouched.is_valid());
  EXPECT_TRUE(static_cast<bool>(untouched.flags() & lt::torrent_flags::auto_managed));
  EXPECT_EQ(webui->actions_waiting_for_url_adds(), 0u);
}

// A script adds .torrent files by URL from a site that answers at once, and acts on
// each torrent right away, while the fetch hands its add to the engine (held here
// as the store's write holds it): the fetch is not over before the engine has the
// torrent, so each action waits for it and takes effect.
TEST_F(WebApiAdd, ActionsRightAfterAnAddFromASiteAnsweringAtOnceAreCarriedOut) {
  ASSERT_EQ(api("action=setsetting&s=gui.show_add_torrent_dialog&v=0").status, 200);
  const fs::path chosen = root.path() / "chosen";
  fs::create_directories(chosen);
  const std::vector<url_add_action> actions = url_add_actions(chosen);
  const std::size_t pairs = 3 * actions.size();
  std::map<std::string, std::string> files;
  std::vector<lt::sha1_hash> ids;
  for (std::size_t i = 0; i < pairs; ++i) {
    const loopback::test_torrent t = content("quick" + std::to_string(i));
    files["/" + std::to_string(i) + ".torrent"] = std::string(t.bytes.begin(), t.bytes.end());
    ids.push_back(t.id);
  }
  local_http_server web([&](const recorded_request& r) {
    const auto it = files.find(r.target);
    if (it == files.end()) return scripted_answer::reply(404, "");
    return scripted_answer::reply(200, it->second);
  });
  // Shared with the fetcher's thread, which may outlive the test's body on a failure.
  struct hand_over {
    std::atomic<std::size_t> begun{0};
    std::atomic<bool> answered{false};
  };
  const auto handing = std::make_shared<hand_over>();
  marrowin_webui* const in_use = webui.get();
  adder->before_add = [handing, in_use] {
    ++handing->begun;
    eventually([&] { return in_use->actions_waiting_for_url_adds() == 1 || handing->answered; });
  };

  for (std::size_t i = 0; i < pairs; ++i) {
    const url_add_action& c = actions[i % actions.size()];
    SCOPED_TRACE(c.args + " after add " + std::to_string(i));
    ASSERT_FALSE(set_start_stopped(c.start_stopped).contains("messages"));
    handing->answered = false;
    ASSERT_EQ(api("action=add-url&s=" + enc(web.url("/" + std::to_string(i) + ".torrent"))).status,
              200);
    // The file is in; its add is on its way to the engine.
    ASSERT_TRUE(eventually([&] { return handing->begun == i + 1; }));
    const http_response r = api(c.args + hash_args({ids[i]}));
    handing->answered = true;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"build":10202})");
    EXPECT_TRUE(eventually([&] { return c.done(ids[i]); }));
  }
  EXPECT_EQ(webui->actions_waiting_for_url_adds(), 0u);
}

// While as many actions wait for adds by URL as may, a further one is refused
// before it does anything and told to ask again; the waiting ones are answered as
// ever, and once they are, the same action takes effect.
TEST_F(WebApiAdd, AnActionBeyondTheWaitingOnesIsToldToAskAgain) {
  build_webui([](marrowin_webui::options& o) { o.url_fetch_timeout = 3600s; });
  const loopback::test_torrent t = content("listed");
  const lt::torrent_handle listed = add(t);
  ASSERT_TRUE(history_has(t.id));
  // The engine's queue may pause and resume it on its own; a stop also takes it
  // out of the queue, which nothing else here does.
  ASSERT_TRUE(listed.flags() & lt::torrent_flags::auto_managed);
  const auto silent = local_http_server::silent();
  ASSERT_EQ(api("action=add-url&quiet=t&url=" + enc(silent->url("/held.torrent"))).status, 200);
  std::vector<std::future<http_response>> waiting;
  for (std::size_t i = 0; i < fetching_adds::default_max_waiters; ++i) {
    waiting.push_back(std::async(
        std::launch::async, [this] { return api("action=stop&hash=" + std::string(40, 'e')); }));
  }
  ASSERT_TRUE(eventually(
      [&] { return webui->actions_waiting_for_url_adds() == fetching_adds::default_max_waiters; }));

  // The listed torrent, named first, is left alone all the same.
  const std::string both = "action=stop" + hash_args({t.id}) + "&hash=" + std::string(40, 'f');
  const http_response refused = api(both);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.header("Retry-After"), "5");
  EXPECT_EQ(refused.header("Cache-Control"), "no-store");
  EXPECT_TRUE(listed.flags() & lt::torrent_flags::auto_managed) << "stopped all the same";

  webui->stop_url_fetches();
  for (auto& w : waiting) EXPECT_EQ(w.get().body, R"({"build":10202})");
  EXPECT_EQ(api(both).status, 200);
  EXPECT_TRUE(eventually([&] { return is_paused(listed); }));
}

// An action whose wait ends while the fetch before it is still under way (here:
// handing its add over) is refused, told to ask again, and did nothing; asked
// again, it takes effect.
TEST_F(WebApiAdd, AnActionWhoseWaitEndsBeforeTheFetchIsToldToAskAgain) {
  build_webui([](marrowin_webui::options& o) { o.url_fetch_timeout = 3s * loopback::wait_scale; });
  ASSERT_EQ(api("action=setsetting&s=gui.show_add_torrent_dialog&v=0").status, 200);
  ASSERT_FALSE(set_start_stopped(false).contains("messages"));
  const loopback::test_torrent t = content("late");
  local_http_server web([&](const recorded_request&) {
    return scripted_answer::reply(200, std::string(t.bytes.begin(), t.bytes.end()));
  });
  gate handed_over;
  adder->before_add = [wait = handed_over.wait] { wait.wait(); };
  ASSERT_EQ(api("action=add-url&s=" + enc(web.url("/late.torrent"))).status, 200);
  const http_response refused = api("action=stop" + hash_args({t.id}));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.header("Retry-After"), "5");

  handed_over.let_through();
  ASSERT_TRUE(history_has(t.id));
  const lt::torrent_handle h = ses->find_torrent(t.id);
  EXPECT_TRUE(static_cast<bool>(h.flags() & lt::torrent_flags::auto_managed));
  EXPECT_EQ(api("action=stop" + hash_args({t.id})).status, 200);
  EXPECT_TRUE(
      eventually([&] { return is_paused(h) && !(h.flags() & lt::torrent_flags::auto_managed); }));
}

// A failed add by URL is told in words: why the site could not be reached, the
// status it answered, why the link was refused.
TEST_F(WebApiAdd, FailedUrlAddsAreToldInWords) {
  local_http_server web([](const recorded_request&) { return scripted_answer::reply(404, ""); });
  const refusing_port closed;
  const struct {
    std::string url;
    const char* reason;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(closed.port()) + "/a.torrent", "Connection refused"},
      {web.url("/missing.torrent"), "404 Not Found"},
      {"ftp://127.0.0.1/a.torrent", "unsupported URL protocol"},
  };
  std::size_t told = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    api("action=add-url&quiet=t&url=" + enc(c.url));
    ++told;
    ASSERT_TRUE(eventually([&] { return tasks.add_failures().size() == told; }));
    EXPECT_EQ(tasks.add_failures().back(), c.reason);
  }
  EXPECT_TRUE(tasks.add_errors().empty());
}

// The host's stop ends the fetches and the actions waiting for them at once.
TEST_F(WebApiAdd, ActionsWaitingForUrlAddsEndAtTheStop) {
  build_webui([](marrowin_webui::options& o) { o.url_fetch_timeout = 3600s; });
  const auto silent = local_http_server::silent();
  ASSERT_EQ(api("action=add-url&quiet=t&url=" + enc(silent->url("/held.torrent"))).status, 200);
  auto answer = std::async(std::launch::async,
                           [&] { return api("action=remove&hash=" + std::string(40, 'd')); });
  EXPECT_TRUE(eventually([&] { return webui->actions_waiting_for_url_adds() == 1; }));
  webui->stop_url_fetches();
  ASSERT_EQ(answer.wait_for(20s * loopback::wait_scale), std::future_status::ready);
  EXPECT_EQ(answer.get().body, R"({"build":10202})");
}

}  // namespace
}  // namespace webui_test

}  // namespace pelmo::webui
