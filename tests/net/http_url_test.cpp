/*
 * Tests split_url, url_host and resolve_redirect_location against tables of inputs and expected
 * results. split_url reports any refusal as lt::errors::url_parse_error through its error_code.
 * The tables fix how the scheme, userinfo, host, port and path are cut out, and how a redirect
 * Location is combined with its referrer.
 */
#include "net/http_url.hpp"

#include <gtest/gtest.h>
#include <libtorrent/error_code.hpp>

#include "session/web_text.hpp"

namespace pelmo::net {

namespace {

// One expected split: a port of -1 means the URL named none, and path holds "/" when the URL has
// no path.
struct split_case {
  const char* url;
  const char* scheme;
  const char* userinfo;
  const char* host;
  int port;
  const char* path;
};

TEST(http_url, splits_urls) {
  // The scheme is lowercased but the host keeps its case, userinfo ends at the last '@', brackets
  // are stripped from IPv6 hosts, fragments are dropped, and a bare query gains a leading "/".
  const split_case cases[] = {
      {"http://pelmora.example", "http", "", "pelmora.example", -1, "/"},
      {"https://pelmora.example/a/b?c=1", "https", "", "pelmora.example", -1, "/a/b?c=1"},
      {"HTTP://Pelmora.example:8080/x", "http", "", "Pelmora.example", 8080, "/x"},
      {"http://user:pw@pelmora.example/", "http", "user:pw", "pelmora.example", -1, "/"},
      {"http://a@b:c@pelmora.example:1/", "http", "a@b:c", "pelmora.example", 1, "/"},
      {"http://[::1]:65535/p#frag", "http", "", "::1", 65535, "/p"},
      {"http://[fe80::1]/", "http", "", "fe80::1", -1, "/"},
      {"http://pelmora.example?q=1", "http", "", "pelmora.example", -1, "/?q=1"},
      {"http://pelmora.example#top", "http", "", "pelmora.example", -1, "/"},
      {"ftp://pelmora.example/f", "ftp", "", "pelmora.example", -1, "/f"},
  };
  for (const auto& c : cases) {
    boost::system::error_code ec;
    const url_parts parts = split_url(c.url, ec);
    EXPECT_FALSE(ec) << c.url;
    EXPECT_EQ(parts.scheme, c.scheme) << c.url;
    EXPECT_EQ(parts.userinfo, c.userinfo) << c.url;
    EXPECT_EQ(parts.host, c.host) << c.url;
    EXPECT_EQ(parts.port, c.port) << c.url;
    EXPECT_EQ(parts.path, c.path) << c.url;
  }
}

TEST(http_url, refuses_malformed_urls) {
  // Refused are a missing scheme or host, ports 0 and 65536 and non-digit ports, unclosed
  // brackets, and a path holding a space, CR LF or DEL.
  const char* cases[] = {
      "",
      "pelmora.example/path",
      "http:/pelmora.example/",
      "http://",
      "http://:80/",
      "http://user@/",
      "http://pelmora.example:0/",
      "http://pelmora.example:65536/",
      "http://pelmora.example:8o/",
      "http://[::1/",
      "http://[::1]x/",
      "http://pelmora.example/a b",
      "http://pelmora.example/\r\nX-Injected: 1",
      "http://pelmora.example/\x7f",
  };
  for (const char* url : cases) {
    boost::system::error_code ec;
    split_url(url, ec);
    EXPECT_EQ(ec, boost::system::error_code(lt::errors::url_parse_error)) << url;
  }
}

TEST(http_url, writes_ipv6_hosts_in_brackets) {
  // An IPv6 literal is bracketed so its colons are not read as a port separator.
  EXPECT_EQ(url_host("::1"), "[::1]");
  EXPECT_EQ(url_host("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(url_host("pelmora.example"), "pelmora.example");
}

TEST(http_url, resolves_redirect_locations) {
  struct {
    const char* referrer;
    const char* location;
    const char* expected;
  } const cases[] = {
      {"http://a.example/x/y?q=1", "https://b.example/z", "https://b.example/z"},
      {"https://a.example/x/y", "//b.example/z", "https://b.example/z"},
      {"http://a.example:81/x/y?q=1", "/z?r=2", "http://a.example:81/z?r=2"},
      {"http://a.example/x/y?q=1", "?r=2", "http://a.example/x/y?r=2"},
      {"http://a.example/x/y?q=1", "z", "http://a.example/x/z"},
      {"http://a.example/x/", "z/w", "http://a.example/x/z/w"},
      {"http://a.example", "z", "http://a.example/z"},
      {"http://a.example/x#frag", "z", "http://a.example/z"},
      {"http://a.example/x", "ftp://b.example/", "ftp://b.example/"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_redirect_location(c.referrer, c.location), c.expected)
        << c.referrer << " + " << c.location;
}

}  // namespace

}  // namespace pelmo::net
