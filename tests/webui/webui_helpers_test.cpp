// Helpers of the web API: content types, formatting, the reply's serialisation
// and its exception hook, and reading multipart uploads.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libtorrent/error_code.hpp>

#include "engine/torrent_id.hpp"
#include "tests/support/loopback_swarm.hpp"
#include "webui/append_format.hpp"
#include "webui/folder_opener.hpp"
#include "webui/torrent_upload.hpp"
#include "webui/webui_files.hpp"
#include "webui/webui_reply.hpp"

namespace pelmo::webui {

namespace {

// Each case pairs a path with the type mime_type_for must return; a null type means none is
// expected. The cases expect the extension after the last dot to be matched in any case
// ("style.CSS", "x.Png"). A name with no extension, or only a leading dot, gets no type, and
// "archive.tar.gz" gets none either.
TEST(WebApiFiles, MimeTypes) {
  struct {
    const char* name;
    const char* type;
  } cases[] = {
      {"index.html", "text/html"},
      {"a/b/style.CSS", "text/css"},
      {"app.js", "text/javascript"},
      {"f.woff2", "application/font-woff2"},
      {"f.woff", "application/font-woff"},
      {"i.svg", "image/svg+xml"},
      {"LICENSE", nullptr},
      {".hidden", nullptr},
      {"archive.tar.gz", nullptr},
      {"x.Png", "image/png"},
  };
  for (const auto& c : cases) {
    const char* type = mime_type_for(c.name);
    // A null on either side becomes an empty string, so a missing type equals an expected null.
    // The path is streamed so a failure names its case.
    EXPECT_EQ(type ? std::string(type) : "", c.type ? std::string(c.type) : "") << c.name;
  }
}

// The "webui" subfolder exists but holds no files. Both reads expect an empty string, the sign
// that nothing was read.
TEST(WebApiFiles, NothingOutsideTheFolderOrWithAZeroByte) {
  loopback::temp_folder dir;
  std::filesystem::create_directories(dir.path() / "webui");
  EXPECT_EQ(read_webui_file(dir.path().string(), "missing.js"), "");
  // The explicit length keeps the zero byte. A plain literal would stop at it and test only "a".
  EXPECT_EQ(read_webui_file(dir.path().string(), std::string("a\0b", 3)), "");
}

TEST(WebApiFormat, AppendFormatGrowsForLongTexts) {
  // The vector starts non-empty to show append_format appends after existing content instead of
  // replacing it.
  std::vector<char> out = {'>'};
  append_format(out, "%d-%s", 42, "x");
  EXPECT_EQ(std::string(out.begin(), out.end()), ">42-x");
  const std::string long_text(10000, 'a');
  // A 10000-character argument checks that the output grows to hold the whole result and is not
  // cut short.
  append_format(out, "[%s]", long_text.c_str());
  EXPECT_EQ(std::string(out.begin(), out.end()), ">42-x[" + long_text + "]");
}

TEST(WebApiFormat, FileUrlsEscapeEveryUnusualByte) {
  // Space becomes %20 and "&" becomes %26, slashes stay, and an absolute path gives three slashes
  // after "file:".
  EXPECT_EQ(file_url_for_path("/data/My Films/a&b"), "file:///data/My%20Films/a%26b");
  // Each byte above 0x7F is escaped on its own, with upper-case hex digits.
  EXPECT_EQ(file_url_for_path("/d/caf\xc3\xa9"), "file:///d/caf%C3%A9");
}

TEST(WebApiReply, SerialisesSortedAndReplacesTextsThatAreNotUtf8) {
  std::vector<nlohmann::json> reports;
  // The hook collects reports so the end of the test can check that serialising, even invalid
  // text, raised none.
  set_webui_exception_hook([&](const nlohmann::json& j) { reports.push_back(j); });

  webui_reply reply = make_webui_reply();
  reply["zeta"] = 1;
  reply["alpha"] = "caf\xc3\xa9";
  // Keys come out in ascending order whatever order they were set in. A "build" member the test
  // never set also appears, so the reply's creation or serialisation adds it.
  EXPECT_EQ(serialize_webui_reply(reply, "action", "x"),
            "{\"alpha\":\"caf\xc3\xa9\",\"build\":10202,\"zeta\":1}");

  // None of these strings is valid UTF-8. The expectations show each bad stretch replaced by the
  // same three-byte sequence, inside arrays too.
  reply["bad"] = "\xff";
  reply["list"] = nlohmann::json::array({"ok\xc3", "\xe9t\xe9"});
  const std::string body = serialize_webui_reply(reply, "list", "1");
  const nlohmann::json parsed = nlohmann::json::parse(body);
  EXPECT_EQ(parsed["bad"], "\xEF\xBF\xBD");
  EXPECT_EQ(parsed["list"], nlohmann::json::array({"ok\xEF\xBF\xBD", "\xEF\xBF\xBDt\xEF\xBF\xBD"}));
  EXPECT_EQ(parsed["zeta"], 1);
  // No report means invalid text was handled by replacement, not by an exception sent to the hook.
  EXPECT_TRUE(reports.empty());
  // Resetting the hook keeps the lambda, which refers to the local vector, from outliving this
  // test.
  set_webui_exception_hook(nullptr);

  // The quotes inside the message are escaped, so the body stays valid JSON.
  EXPECT_EQ(webui_exception_body("say \"hi\""), R"({ "message": "exception: say \"hi\"" })");
}

// Builds the same reply twice: once with members supplied as ready JSON text through
// webui_raw_members, and once with their parsed values set on a copy. The two serialisations must
// match byte for byte, so raw members land among ordinary keys in key order ("0first" before
// "bad", "zlast" after "torrents").
TEST(WebApiReply, MembersWrittenAsTextLandInKeyOrder) {
  webui_reply reply = make_webui_reply();
  reply["label"] = nlohmann::json::array();
  reply["torrentc"] = 5;
  reply["bad"] = "\xff";
  const std::map<std::string, std::string> texts = {{"torrents", R"([["x",1,[2.5,"\u0001"]]])"},
                                                    {"torrentpd", "[]"},
                                                    {"0first", "[]"},
                                                    {"zlast", "-2"}};
  webui_raw_members raw;
  webui_reply whole = reply;
  for (const auto& [key, text] : texts) {
    // A hint too small only costs a larger block later.
    raw[key] = {1, [text = text](webui_text& out) { out.append(text.data(), text.size()); }};
    whole[key] = nlohmann::json::parse(text);
  }
  // The raw overload's result is compared through string_view, so it only needs to convert to one.
  EXPECT_EQ(std::string_view(serialize_webui_reply(reply, raw, "list", "1")),
            serialize_webui_reply(whole, "list", "1"));
  // With no raw members, the raw overload must equal the plain one.
  EXPECT_EQ(std::string_view(serialize_webui_reply(reply, {}, "list", "1")),
            serialize_webui_reply(reply, "list", "1"));
}

class MultipartUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    // A 20000-byte random file gives a torrent whose bytes, kept as a string, serve as a part's
    // body.
    loopback::write_random_file(dir.path() / "c.bin", 20000);
    t = loopback::make_torrent(dir.path() / "c.bin", dir.path() / "c.torrent");
    bytes.assign(t.bytes.begin(), t.bytes.end());
  }
  // Builds one part with the boundary line, a form-data disposition and a Content-Type header
  // written in mixed case with extra spaces before its value. The parser must therefore match
  // header names without case and skip those spaces. The closing boundary is left to callers.
  static std::string part(const std::string& type, const std::string& data) {
    return "------pelmoBoundary7MA4\r\nContent-Disposition: form-data; name=\"f\"\r\ncontent-TYPE: "
           " " +
           type + "\r\n\r\n" + data + "\r\n";
  }

  loopback::temp_folder dir;
  loopback::test_torrent t;
  std::string bytes;
};

// The cases show the first part typed as a torrent or octet-stream is taken and text parts are
// skipped. A last part without a closing boundary is accepted. The parse is refused when the
// header is missing, is not multipart/form-data, or has no or an empty boundary.
TEST_F(MultipartUpload, TheFirstTorrentPartIsRead) {
  struct {
    const char* name;
    const char* content_type;
    std::string body;
    bool ok;
  } cases[] = {
      {"x-bittorrent", "multipart/form-data; boundary=----pelmoBoundary7MA4",
       part("application/x-bittorrent", bytes) + "------pelmoBoundary7MA4--\r\n", true},
      {"octet-stream after text", "multipart/form-data; boundary=----pelmoBoundary7MA4",
       part("text/plain", "hello") + part("application/octet-stream", bytes) +
           "------pelmoBoundary7MA4--\r\n",
       true},
      {"last part without end", "multipart/form-data; boundary=----pelmoBoundary7MA4",
       part("application/x-bittorrent", bytes), true},
      {"only text", "multipart/form-data; boundary=----pelmoBoundary7MA4",
       part("text/plain", bytes) + "------pelmoBoundary7MA4--", false},
      {"no boundary in header", "multipart/form-data", part("application/x-bittorrent", bytes),
       false},
      {"not multipart", "text/plain; boundary=----pelmoBoundary7MA4",
       part("application/x-bittorrent", bytes), false},
      {"empty boundary", "multipart/form-data; boundary=", part("application/x-bittorrent", bytes),
       false},
      {"no header", nullptr, part("application/x-bittorrent", bytes), false},
  };
  for (const auto& c : cases) {
    lt::add_torrent_params params;
    lt::error_code ec;
    EXPECT_EQ(parse_torrent_multipart(c.content_type, c.body, params, ec), c.ok) << c.name;
    // Success must yield the fixture's torrent, compared by id. Refusal leaves ec clear, which
    // tells "no usable part" apart from a torrent that fails to parse.
    if (c.ok) {
      ASSERT_TRUE(params.ti) << c.name;
      EXPECT_EQ(pelmo::engine::torrent_id(params.ti->info_hashes()), t.id) << c.name;
    } else {
      EXPECT_FALSE(ec) << c.name;
    }
  }
}

TEST_F(MultipartUpload, ABrokenTorrentGivesTheParsersError) {
  lt::add_torrent_params params;
  lt::error_code ec;
  // "d3:foo" is cut-off bencoding, so a part is found but cannot be parsed. The call fails, the
  // parser's error lands in ec, and no torrent info is set.
  EXPECT_FALSE(parse_torrent_multipart(
      "multipart/form-data; boundary=----pelmoBoundary7MA4",
      part("application/x-bittorrent", "d3:foo") + "------pelmoBoundary7MA4--", params, ec));
  EXPECT_TRUE(ec);
  EXPECT_FALSE(params.ti);
}

}  // namespace

}  // namespace pelmo::webui
