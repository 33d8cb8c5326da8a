// Routing, web UI files, the token page, credentials, unknown actions, failures
// and the .torrent upload of the web API, over real HTTP.
#include "webui/marrowin_webui.hpp"

#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <minizip/zip.h>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_flags.hpp>

#include "session/data_paths.hpp"
#include "tests/webui/webui_api_fixture.hpp"

namespace pelmo::webui {

namespace webui_test {
namespace {

// Parent folders are created first so a test can place a file deep inside the web UI tree in one
// call. `trunc` replaces any earlier content, and `binary` writes the bytes unchanged.
void write_text_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A deflated archive of (entry name, content) pairs.
void write_zip(const fs::path& path,
               const std::vector<std::pair<std::string, std::string>>& entries) {
  // `APPEND_STATUS_CREATE` starts a new archive. An `ASSERT_*` failure inside this void helper
  // returns from the helper only, so the calling test keeps running with a partial archive.
  zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  ASSERT_NE(zip, nullptr);
  for (const auto& [name, text] : entries) {
    zip_fileinfo info{};
    // Each entry gets a zeroed `zip_fileinfo`, no extra fields and no comment, and is deflated at
    // the default level.
    ASSERT_EQ(zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                    Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0),
              ZIP_OK);
    // The size is narrowed to `unsigned`, which is enough for the short texts these tests store.
    ASSERT_EQ(zipWriteInFileInZip(zip, text.data(), static_cast<unsigned>(text.size())), ZIP_OK);
    ASSERT_EQ(zipCloseFileInZip(zip), ZIP_OK);
  }
  // `zipClose` writes the archive's central directory; an archive left unclosed cannot be read
  // back.
  ASSERT_EQ(zipClose(zip, nullptr), ZIP_OK);
}

// Builds a one-part `multipart/form-data` body under the field name `torrent_file` with filename
// `a.torrent`. The part's Content-Type comes from the caller, so tests can vary it. For boundary
// "X" the body starts "--X\r\n" and ends "\r\n--X--\r\n", the closing delimiter being the boundary
// followed by "--".
std::string multipart_body(const std::string& boundary, const std::string& type,
                           const std::string& bytes) {
  return "--" + boundary +
         "\r\nContent-Disposition: form-data; name=\"torrent_file\"; filename=\"a.torrent\"\r\n"
         "Content-Type: " +
         type + "\r\n\r\n" + bytes + "\r\n--" + boundary + "--\r\n";
}

using WebApiRouting = WebApi;

// Each bare form of the folder, with or without a trailing slash or a query, gets a 301 to the
// index page with an empty body.
TEST_F(WebApiRouting, BarePathsAreRedirectedToTheIndexPage) {
  // "/gui?x=1" is still redirected even though it carries a query, unlike "/gui/?x=1" below.
  for (const std::string target : {"/gui", "/gui/", "/gui?x=1"}) {
    const http_response r = get(target, "");
    EXPECT_EQ(r.status, 301) << target;
    EXPECT_EQ(r.header("Location"), "/gui/index.html") << target;
    EXPECT_EQ(r.header("Content-Length"), "0") << target;
  }
  // With a query the bare folder is an API request, which needs the token.
  const http_response r = get("/gui/?x=1");
  // The refusal names its cause in the reason phrase, and the server closes the connection after
  // it.
  EXPECT_EQ(r.status_line, "HTTP/1.1 400 Invalid Request (invalid token)");
  EXPECT_EQ(r.header("Connection"), "close");
}

// A path that only begins with the letters "gui", or that lies elsewhere, is not claimed by the
// web API and ends in a 404 from the next handler.
TEST_F(WebApiRouting, OtherPathsAreLeftToTheNextHandler) {
  EXPECT_EQ(get("/download?x=1").status, 404);
  EXPECT_EQ(get("/guix/index.html").status, 404);
}

// Each file tests one point: a nested path, an upper-case extension, and a file with no extension
// at all.
TEST_F(WebApiRouting, FilesComeFromTheFolderWithTheirTypesAndWithoutCredentials) {
  write_text_file(data_dir / "webui" / "index.html", "<html>folder</html>");
  write_text_file(data_dir / "webui" / "js" / "app.js", "var a = 1;");
  write_text_file(data_dir / "webui" / "style.CSS", "body {}");
  write_text_file(data_dir / "webui" / "LICENSE", "free");

  // `std::nullopt` as the type means no Content-Type header is expected.
  struct {
    const char* target;
    const char* body;
    std::optional<std::string> type;
  } cases[] = {
      {"/gui/index.html", "<html>folder</html>", "text/html"},
      {"/GUI/index.html", "<html>folder</html>", "text/html"},
      {"/gui/js/app.js", "var a = 1;", "text/javascript"},
      {"/gui/style.CSS", "body {}", "text/css"},
      {"/gui/LICENSE", "free", std::nullopt},
  };
  // Every file answer, with or without a known type, carries `Vary: Origin`.
  for (const auto& c : cases) {
    const http_response r = get(c.target, "");
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(r.header("Content-Type"), c.type) << c.target;
    EXPECT_EQ(r.header("Vary"), "Origin") << c.target;
  }
  // A name absent from both the folder and the archive is a 404.
  EXPECT_EQ(get("/gui/missing.js", "").status, 404);
}

// Both the archive and the folder hold index.html, so the first check shows the folder taking
// precedence.
TEST_F(WebApiRouting, FilesComeFromTheArchiveWhenTheFolderLacksThem) {
  write_zip(data_dir / "webui.zip",
            {{"index.html", "<html>zip</html>"}, {"js/app.js", "zipped();"}, {"Case.js", "c"}});
  write_text_file(data_dir / "webui" / "index.html", "<html>folder</html>");

  EXPECT_EQ(get("/gui/index.html", "").body, "<html>folder</html>");
  // js/app.js exists only in the archive; its type still comes from the extension.
  const http_response r = get("/gui/js/app.js", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "zipped();");
  EXPECT_EQ(r.header("Content-Type"), "text/javascript");
  // Entry names compare case-sensitively.
  EXPECT_EQ(get("/gui/case.js", "").status, 404);
  // A path ending in a slash inside the archive's folders is not served.
  EXPECT_EQ(get("/gui/js/", "").status, 404);
}

// Sets up three ways out of the web UI folder: a file link pointing outside, a folder link back up
// to the data folder, and a real subfolder that is not a file.
TEST_F(WebApiRouting, PathsLeavingTheWebUiFolderAreRefused) {
  write_text_file(data_dir / "secret.txt", "top secret");
  write_text_file(data_dir / "webui" / "ok.js", "ok");
  fs::create_directories(data_dir / "webui" / "sub");
  fs::create_symlink(data_dir / "secret.txt", data_dir / "webui" / "link.js");
  fs::create_directory_symlink(data_dir, data_dir / "webui" / "up");

  // ".." anywhere in the name, even inside a single segment, is refused with 400 Bad Path before
  // any lookup, and the connection is closed.
  const http_response dots = get("/gui/a..b.js", "");
  EXPECT_EQ(dots.status_line, "HTTP/1.1 400 Invalid Request (Bad Path)");
  EXPECT_EQ(dots.header("Connection"), "close");

  // Only the outcome matters here: any status but 200, and the secret text never appears in the
  // body.
  for (const std::string target : {"/gui/link.js", "/gui/up/secret.txt", "/gui/sub"}) {
    const http_response r = get(target, "");
    EXPECT_NE(r.status, 200) << target;
    EXPECT_EQ(r.body.find("top secret"), std::string::npos) << target;
  }
  // These are sent as raw bytes so no client code can normalise the dots or decode the escapes
  // first. They cover literal dots, percent-encoded dots, and an encoded slash after the dots.
  for (const std::string raw : {"GET /gui/../secret.txt HTTP/1.1\r\nConnection: close\r\n\r\n",
                                "GET /gui/%2e%2e/secret.txt HTTP/1.1\r\nConnection: close\r\n\r\n",
                                "GET /gui/..%2fsecret.txt HTTP/1.1\r\nConnection: close\r\n\r\n"}) {
    const http_response r = http_send_raw(port, raw);
    EXPECT_EQ(r.body.find("top secret"), std::string::npos) << raw;
  }
  // After all the refusals, an ordinary file in the folder is still served.
  EXPECT_EQ(get("/gui/ok.js", "").body, "ok");
}

TEST_F(WebApiRouting, PreflightOffersTheApiMethods) {
  // A CORS preflight: OPTIONS with an Origin header on an API target.
  const http_response r =
      http_request(port, "OPTIONS", "/gui/?action=list", {{"Origin", "http://127.0.0.1:38565"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "DELETE, GET, OPTIONS, POST, PUT");
}

TEST_F(WebApiRouting, PingNeedsNeitherCredentialsNorTokenAndGetsNoList) {
  // With the empty user and no token, ping still answers. Adding list=1 leaves the body exactly
  // the same, with no list fields.
  for (const std::string target : {"/gui/?action=ping", "/gui/?action=ping&list=1"}) {
    const http_response r = get(target, "");
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.body, R"({"build":10202,"reply":"pong"})") << target;
    // The ping answer is labelled text/plain, not a JSON type.
    EXPECT_EQ(r.header("Content-Type"), "text/plain");
  }
  // Credentials without the token: the ping is answered, the list is not given.
  const http_response r = get("/gui/?action=ping&list=1");
  EXPECT_EQ(r.body, R"({"build":10202,"reply":"pong"})");
}

TEST_F(WebApiRouting, MissingCredentialsGetTheNoAuthPage) {
  // Before noauth.html exists, the 403 has an empty body. Once the page is written, it becomes the
  // body of the refusal.
  EXPECT_EQ(get("/gui/?action=list&list=1", "").status_line, "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(get("/gui/?action=list&list=1", "").body, "");
  write_text_file(data_dir / "webui" / "noauth.html", "<p>who are you</p>");
  // Both the empty user and "nobody" receive the same page with type text/html.
  for (const std::string user : {"", "nobody"}) {
    const http_response r = get("/gui/?list=1", user);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "<p>who are you</p>");
    EXPECT_EQ(r.header("Content-Type"), "text/html");
  }
}

TEST_F(WebApiRouting, TokenPageNeedsCredentialsAndCarriesTheToken) {
  // A query on token.html, even action=ping, does not turn it into a ping; credentials are still
  // required.
  EXPECT_EQ(get("/gui/token.html", "").status, 403);
  EXPECT_EQ(get("/gui/token.html?action=ping", "").status, 403);

  const http_response r = get("/gui/token.html", "viewer");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/html");
  // The token sits in a hidden div, and the whole body is compared exactly.
  EXPECT_EQ(r.body,
            "<html><div id='token' style='display:none;'>" + users.api_token() + "</div></html>");
  // The token from the page opens the API.
  EXPECT_EQ(get("/gui/?token=" + users.api_token() + "&list=1", "viewer").status, 200);
  // The same token with a "0" appended is refused, so the token must match in full, not just as a
  // prefix.
  EXPECT_EQ(get("/gui/?token=" + users.api_token() + "0&list=1", "viewer").status, 400);
}

// In the table, `api` true means the answer must be `no-store`, `no-referrer` and without a CSP
// header. The token page, the ping, refusals and the bad-path refusal all count as api. Only a
// served file gets `frame-ancestors 'self'`.
TEST_F(WebApiRouting, ApiAnswersAreNotKeptNorReferredAndFilesNotFramed) {
  write_text_file(data_dir / "webui" / "index.html", "<html>folder</html>");
  const std::string token = users.api_token();
  const struct {
    std::string target;
    std::string user;
    int status;
    bool api;
  } cases[] = {
      {"/gui/token.html", "viewer", 200, true},
      {"/gui/token.html", "", 403, true},
      {"/gui/?token=" + token + "&list=1", "admin", 200, true},
      {"/gui/?action=ping", "", 200, true},
      {"/gui/?token=x&list=1", "admin", 400, true},
      {"/gui/index.html", "", 200, false},
      {"/gui/a..b.js", "", 400, true},
  };
  for (const auto& c : cases) {
    // Labels every failure in the loop with its target and user.
    SCOPED_TRACE(c.target + " as " + c.user);
    const http_response r = get(c.target, c.user);
    EXPECT_EQ(r.status, c.status);
    if (c.api) {
      EXPECT_EQ(r.header("Cache-Control"), "no-store");
      EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
      EXPECT_FALSE(r.has_header("Content-Security-Policy"));
    } else {
      EXPECT_EQ(r.header("Content-Security-Policy"), "frame-ancestors 'self'");
    }
  }
}

// Covers one API call, the token page and a folder file.
TEST_F(WebApiRouting, HeadRequestsGetTheHeaderLinesAlone) {
  write_text_file(data_dir / "webui" / "index.html", "<html>folder</html>");
  const std::string targets[] = {"/gui/?token=" + users.api_token() + "&action=ping",
                                 "/gui/token.html", "/gui/index.html"};
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    // The full GET uses the default credentials while the HEAD sends admin's explicitly. The
    // HEAD's Content-Length must equal the GET body's size, with no body of its own.
    const http_response full = get(target);
    const http_response head = http_request(port, "HEAD", target, auth_of("admin"));
    EXPECT_EQ(head.status, 200);
    // A non-empty GET body keeps the length comparison from passing trivially at zero.
    EXPECT_FALSE(full.body.empty());
    EXPECT_EQ(head.header("Content-Length"), std::to_string(full.body.size()));
    EXPECT_EQ(head.body, "");
  }
}

// `std::nullopt` means no Vesk-Notice header is expected. Action names are case-sensitive: "Start"
// is unknown while "start" is not. With list=1 an unknown action gets no notice.
TEST_F(WebApiRouting, UnknownActionsAreAnsweredWithTheNotice) {
  struct {
    std::string args;
    std::optional<std::string> notice;
  } cases[] = {
      {"action=frobnicate", "unknown action: frobnicate"},
      {"action=Start", "unknown action: Start"},
      {"action=frobnicate&list=1", std::nullopt},
      {"action=start", std::nullopt},
      // Line breaks in the name do not end the header line.
      {"action=a%0d%0aX-Evil:%201", "unknown action: a??X-Evil: 1"},
  };
  for (const auto& c : cases) {
    // Every case, known or unknown action, is answered 200 OK.
    const http_response r = api(c.args);
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK") << c.args;
    EXPECT_EQ(r.header("Vesk-Notice"), c.notice) << c.args;
    EXPECT_FALSE(r.has_header("X-Evil")) << c.args;
  }
  // Without list=1 the answer carries only the build field. With it, list fields such as torrentc
  // are present despite the unknown action.
  EXPECT_EQ(api("action=frobnicate").body, R"({"build":10202})");
  EXPECT_TRUE(json_of(api("action=frobnicate&list=1")).contains("torrentc"));
}

// `throw_on_export` makes the fixture's export throw. The client sees only a 500 with a fixed JSON
// text.
TEST_F(WebApiRouting, AnExceptionIsLoggedAndAnsweredWithAFixedText) {
  tasks.throw_on_export = true;
  const http_response r = api("list=1");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({ "message": "Internal error" })");
  // The detail goes to the log only.
  EXPECT_TRUE(sink->contains("[webui] [error] Exception thrown stats went wrong "));
  // The worker carries on.
  tasks.throw_on_export = false;
  EXPECT_EQ(api("list=1").status, 200);
}

// A ping does not count as polling; a list request, even by the read-only viewer, does.
TEST_F(WebApiRouting, PollingIsNotedByTheList) {
  EXPECT_FALSE(webui->polled_recently());
  api("action=ping");
  EXPECT_FALSE(webui->polled_recently());
  api("list=1", "viewer");
  EXPECT_TRUE(webui->polled_recently());
}

// From the table: the product must be "pelmo" or "kavri" exactly, so "Pelmo" is refused. A context
// of 32 characters is kept, 33 is not, and an empty context or one with a space is refused.
// Because a refused case follows a kept one on the same object, a refusal clears both values to
// empty rather than keeping the old ones.
TEST_F(WebApiRouting, ProductNeedsAKnownNameAndAPlainContextId) {
  struct {
    const char* product;
    std::string context;
    bool kept;
  } cases[] = {
      {"pelmo", "AB12", true},
      {"kavri", "a-b_c", true},
      {"pelmo", std::string(32, 'x'), true},
      {"pelmo", std::string(33, 'x'), false},
      {"pelmo", "", false},
      {"pelmo", "a b", false},
      {"other", "AB12", false},
      {"Pelmo", "AB12", false},
  };
  for (const auto& c : cases) {
    webui->set_product(c.product, c.context);
    EXPECT_EQ(webui->product(), c.kept ? c.product : "") << c.product << " " << c.context;
    EXPECT_EQ(webui->context_id(), c.kept ? c.context : "") << c.product << " " << c.context;
  }
}

TEST_F(WebApiRouting, PeerIdIsFortyHexDigitsOfTheFingerprint) {
  // The id is read after it is refreshed from the session.
  webui->update_peer_id();
  const std::string id = webui->peer_id();
  ASSERT_EQ(id.size(), 40u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The fingerprint is encoded byte by byte as two lowercase hex digits, high nibble first; byte
  // 0x2d becomes "2d". The peer id must begin with that encoding, and the rest of its 40 digits is
  // not checked.
  const std::string fingerprint = ses->get_settings().get_str(lt::settings_pack::peer_fingerprint);
  std::string prefix;
  for (unsigned char c : fingerprint) {
    static const char digits[] = "0123456789abcdef";
    prefix += digits[c >> 4];
    prefix += digits[c & 15];
  }
  EXPECT_EQ(id.substr(0, prefix.size()), prefix);
}

// A direct add takes the configured save path, tags the userdata with the webui tag, and sets
// `update_subscribe` plus `auto_managed`.
TEST_F(WebApiRouting, AddParamsFollowTheModeAndSettings) {
  settings->set_str("save_path", "/data/torrents");
  const lt::add_torrent_params direct = webui->make_add_params(pelmo::storage::torrent_tags::webui);
  EXPECT_EQ(direct.save_path, "/data/torrents");
  EXPECT_EQ(pelmo::storage::tag_of(direct.userdata), pelmo::storage::torrent_tags::webui);
  EXPECT_EQ(direct.flags, lt::torrent_flags::update_subscribe | lt::torrent_flags::auto_managed);

  // With start_paused set, `paused` replaces `auto_managed` and `update_subscribe` stays.
  settings->set_int("start_paused", 1);
  EXPECT_EQ(webui->make_add_params(pelmo::storage::torrent_tags::webui).flags,
            lt::torrent_flags::update_subscribe | lt::torrent_flags::paused);

  const lt::add_torrent_params dialog =
      webui->make_add_params(pelmo::storage::torrent_tags::webui_dialog);
  // A private folder of its own in the temporary folder, a new one for each.
  EXPECT_EQ(fs::path(dialog.save_path).parent_path().parent_path(),
            fs::path(pelmo::session::temp_dir_path()));
  // Only the owner may read, write or enter it.
  EXPECT_EQ(fs::status(dialog.save_path).permissions(), fs::perms::owner_all);
  // A second call makes a different folder.
  EXPECT_NE(webui->make_add_params(pelmo::storage::torrent_tags::webui_dialog).save_path,
            dialog.save_path);
  EXPECT_EQ(pelmo::storage::tag_of(dialog.userdata), pelmo::storage::torrent_tags::webui_dialog);
  // Dialog adds run in upload mode and are not auto-managed.
  EXPECT_EQ(dialog.flags, lt::torrent_flags::update_subscribe | lt::torrent_flags::upload_mode);
}

using WebApiUpload = WebApi;

// The add dialog is on by default, so the upload goes to the dialog mode.
TEST_F(WebApiUpload, AnUploadedTorrentIsAddedForTheAddDialog) {
  const loopback::test_torrent t = content("upload.bin");
  const std::string body = multipart_body("----pelmoBoundaryXyZ123", "application/x-bittorrent",
                                          std::string(t.bytes.begin(), t.bytes.end()));
  http_header_list headers = auth_of("admin");
  headers.push_back({"Content-Type", "multipart/form-data; boundary=----pelmoBoundaryXyZ123"});
  const http_response r = http_request(
      port, "POST", "/gui/?token=" + users.api_token() + "&action=add-file", headers, body);
  // A successful upload answers with just the build field and no notice, and logs the info hash in
  // hex.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"build":10202})");
  EXPECT_FALSE(r.has_header("Vesk-Notice"));
  EXPECT_TRUE(sink->contains("[webui] [info] Added torrent " + pelmo::engine::info_hash_hex(t.id)));

  // The torrent reaches the history with the dialog tag, and is in upload mode under the temporary
  // folder.
  ASSERT_TRUE(history_has(t.id));
  EXPECT_EQ(added_tag(t.id), pelmo::storage::torrent_tags::webui_dialog);
  const lt::torrent_status st = ses->find_torrent(t.id).status();
  EXPECT_EQ(fs::path(st.save_path).parent_path().parent_path(),
            fs::path(pelmo::session::temp_dir_path()));
  EXPECT_TRUE(st.flags & lt::torrent_flags::upload_mode);
  // It waits in the add dialog.
  const nlohmann::json list = json_of(api("list=1"));
  ASSERT_EQ(list["torrentpd"].size(), 1u);
  EXPECT_EQ(list["torrentpd"][0][0], pelmo::engine::info_hash_hex(t.id));
  EXPECT_TRUE(list["torrents"].empty());
}

// With the dialog off, the part type application/octet-stream is accepted too.
TEST_F(WebApiUpload, WithoutTheDialogTheTorrentIsAddedDirectlyWithItsListRow) {
  settings->set_int("gui.show_add_torrent_dialog", 0);
  const loopback::test_torrent t = content("direct.bin");
  const std::string body = multipart_body("----pelmoBoundaryb0undary", "application/octet-stream",
                                          std::string(t.bytes.begin(), t.bytes.end()));
  http_header_list headers = auth_of("admin");
  headers.push_back({"Content-Type", "multipart/form-data; boundary=----pelmoBoundaryb0undary"});
  // list=1 in the upload request itself returns the new torrent's row in the same answer.
  const http_response r = http_request(
      port, "POST", "/gui/?token=" + users.api_token() + "&action=add-file&list=1", headers, body);
  EXPECT_EQ(r.status, 200);
  const nlohmann::json rows = json_of(r)["torrents"];
  ASSERT_EQ(rows.size(), 1u) << r.body;
  EXPECT_EQ(rows[0][0], pelmo::engine::info_hash_hex(t.id));
  // The tag is polled with `eventually` rather than read once, and must be the direct-add tag.
  ASSERT_TRUE(eventually([&] { return added_tag(t.id).has_value(); }));
  EXPECT_EQ(added_tag(t.id), pelmo::storage::torrent_tags::webui);
  // The save path is the configured downloads folder, not a temporary one.
  EXPECT_EQ(ses->find_torrent(t.id).status().save_path, root.file("downloads"));
}

// These requests are sent raw so the declared Content-Length can differ from the body. The "too
// large" case declares 10485761 with an empty body, one byte over 10 × 1024 × 1024.
TEST_F(WebApiUpload, BadUploadsAreRefusedWithTheirErrorNumber) {
  const loopback::test_torrent t = content("bad.bin");
  const std::string good = multipart_body("----pelmoBoundaryabc", "application/x-bittorrent",
                                          std::string(t.bytes.begin(), t.bytes.end()));
  struct {
    const char* name;
    std::string content_type;
    std::string body;
    std::string declared_length;  // empty: the body's length
    std::string status_line;
  } cases[] = {
      {"empty", "multipart/form-data; boundary=----pelmoBoundaryabc", "", "0",
       "HTTP/1.1 400 Invalid Request (22)"},
      {"too large", "multipart/form-data; boundary=----pelmoBoundaryabc", "", "10485761",
       "HTTP/1.1 400 Invalid Request (27)"},
      {"not multipart", "application/x-bittorrent", good, "", "HTTP/1.1 400 Invalid Request (0)"},
      {"empty boundary", "multipart/form-data; boundary=", good, "",
       "HTTP/1.1 400 Invalid Request (0)"},
      {"no torrent part", "multipart/form-data; boundary=----pelmoBoundaryabc",
       multipart_body("----pelmoBoundaryabc", "text/plain", "hello"), "",
       "HTTP/1.1 400 Invalid Request (0)"},
  };
  std::vector<int> expected_errors;
  for (const auto& c : cases) {
    // An empty declared length falls back to the real body size.
    const std::string length =
        c.declared_length.empty() ? std::to_string(c.body.size()) : c.declared_length;
    const std::string request = "POST /gui/?token=" + users.api_token() +
                                "&action=add-file HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Authorization: Basic " +
                                base64("admin:pw") + "\r\nContent-Type: " + c.content_type +
                                "\r\nContent-Length: " + length + "\r\nConnection: close\r\n\r\n" +
                                c.body;
    const http_response r = http_send_raw(port, request);
    EXPECT_EQ(r.status_line, c.status_line) << c.name;
    EXPECT_EQ(r.header("Connection"), "close") << c.name;
    // Takes the number inside the parentheses, such as 22 from "(22)". The task side must record
    // the same numbers in the same order.
    expected_errors.push_back(std::stoi(c.status_line.substr(c.status_line.find('(') + 1)));
  }
  // A torrent part that is not a torrent: the parser's error.
  const std::string broken =
      multipart_body("----pelmoBoundaryabc", "application/x-bittorrent", "d4:infoi1ee");
  http_header_list headers = auth_of("admin");
  headers.push_back({"Content-Type", "multipart/form-data; boundary=----pelmoBoundaryabc"});
  const http_response r = http_request(
      port, "POST", "/gui/?token=" + users.api_token() + "&action=add-file", headers, broken);
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.reason, "Invalid Request (0)");
  // Each refused upload records one error, the parser's last. `pop_back` drops it so the rest can
  // be compared in order.
  EXPECT_EQ(tasks.add_errors().size(), expected_errors.size() + 1);
  std::vector<int> seen = tasks.add_errors();
  seen.pop_back();
  EXPECT_EQ(seen, expected_errors);
  // No add_torrent_alert was posted, so no refused upload reached the session.
  EXPECT_EQ(alert_count(lt::add_torrent_alert::alert_type), 0);
}

// A torrent the adder refuses, or whose download folder runs through a file, is
// answered and told in words: what stands in the way and where.
TEST_F(WebApiUpload, RefusedAddsAreAnsweredAndToldInWords) {
  // A regular file and a symlink to it serve as obstacles inside save paths.
  const std::string file = root.file("a-file");
  std::ofstream(file) << "not a folder";
  const std::string link = root.file("link-to-file");
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  const std::string stands = pelmo::storage::file_on_save_path_error().message();
  const std::string deleting = pelmo::storage::deletes_running_error().message();
  // Builds the expected text: the error message, the blocking path, then advice.
  const auto stands_at = [&](const std::string& path) {
    return stands + ": " + path + "; move it or choose another download folder";
  };
  struct {
    const char* name;
    std::string save_path;
    lt::error_code refusal;
    std::string why;
  } cases[] = {
      {"a file on the way", file + "/films", {}, stands_at(file)},
      {"the folder is a file", file, {}, stands_at(file)},
      {"a link to a file on the way", link + "/films/new", {}, stands_at(link)},
      {"files still deleted", root.file("downloads"), pelmo::storage::deletes_running_error(),
       deleting},
  };
  // With the dialog off, the add uses the configured save path, which the cases set.
  settings->set_int("gui.show_add_torrent_dialog", 0);
  std::size_t told = 0;
  for (const auto& c : cases) {
    // An empty `refusal` lets the adder accept, so that case fails only on the path check. The
    // last case is refused by the adder itself.
    settings->set_str("save_path", c.save_path);
    adder->refuse_with = c.refusal;
    const loopback::test_torrent t = content(std::string(c.name) + ".bin");
    http_header_list headers = auth_of("admin");
    headers.push_back({"Content-Type", "multipart/form-data; boundary=----pelmoBoundaryabc"});
    const http_response r =
        http_request(port, "POST", "/gui/?token=" + users.api_token() + "&action=add-file", headers,
                     multipart_body("----pelmoBoundaryabc", "application/x-bittorrent",
                                    std::string(t.bytes.begin(), t.bytes.end())));
    // Each failure is a 409 with the reason in words. It adds exactly one entry to add_failures,
    // and nothing is left in the session.
    EXPECT_EQ(r.status, 409) << c.name;
    EXPECT_EQ(r.body, "Can't add the torrent: " + c.why) << c.name;
    ASSERT_EQ(tasks.add_failures().size(), ++told) << c.name;
    EXPECT_EQ(tasks.add_failures().back(), c.why) << c.name;
    EXPECT_FALSE(ses->find_torrent(t.id).is_valid()) << c.name;
  }
  // Refusals of this kind are not recorded as add errors.
  EXPECT_TRUE(tasks.add_errors().empty());
  EXPECT_EQ(alert_count(lt::add_torrent_alert::alert_type), 0);
}

// The viewer gets a plain 403 without a Connection header, unlike the 400 refusals that close the
// connection. Nothing is recorded or added.
TEST_F(WebApiUpload, AReadOnlyUserMayNotUpload) {
  const loopback::test_torrent t = content("ro.bin");
  http_header_list headers = auth_of("viewer");
  headers.push_back({"Content-Type", "multipart/form-data; boundary=----pelmoBoundaryabc"});
  const http_response r =
      http_request(port, "POST", "/gui/?token=" + users.api_token() + "&action=add-file", headers,
                   multipart_body("----pelmoBoundaryabc", "application/x-bittorrent",
                                  std::string(t.bytes.begin(), t.bytes.end())));
  EXPECT_EQ(r.status_line, "HTTP/1.1 403 Forbidden");
  EXPECT_FALSE(r.has_header("Connection"));
  EXPECT_TRUE(tasks.add_errors().empty());
  EXPECT_FALSE(ses->find_torrent(t.id).is_valid());
}

}  // namespace
}  // namespace webui_test

}  // namespace pelmo::webui
