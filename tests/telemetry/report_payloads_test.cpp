/*
 * Tests the report payload classes. ga_payload builds a form-encoded body, cfu_legacy_payload
 * builds a GET query URL, and nubel_ping_payload builds a JSON body; all of them point at the test
 * collector's URLs. SetUp touches the collector singleton and clears the nubel client id before
 * every test. The checks cover exact field order, flag encoding, sample percent and channel
 * fallbacks, client-id replacement, form escaping, parse_form rules and the packed version number.
 */
#include "telemetry/report_payloads.hpp"

#include <gtest/gtest.h>

#include "session/version.hpp"
#include "tests/telemetry/collector.hpp"

namespace pelmo::telemetry {

namespace {

// One combination of the interactive and value flags and the ev= and ni= text each must produce.
struct ga_case {
  bool interactive;
  bool value;
  const char* ev;
  const char* ni;
};

class ReportPayloads : public ::testing::Test {
 protected:
  void SetUp() override {
    telemetry_collector::instance();
    // Clears any client id an earlier test set, so nubel bodies start with an empty h.
    set_nubel_client_id("");
  }
};

TEST_F(ReportPayloads, AnalyticsFormBodyIsExactAndOrdered) {
  ga_payload payload("cid-1", 100, true, "cat", "act", "lab", true, "official");
  // Fields come out in key order, and sample percent 100 is written as sf=100.
  EXPECT_EQ(payload.body(),
            std::string("an=pelmo&av=") + PELMO_VERSION +
                "&channel_id=official&cid=cid-1&ea=act&ec=cat&el=lab&ev=0&ni=0&sf=100&t=event&"
                "tid=UA-91473551-7&v=1");
  EXPECT_EQ(payload.url(), telemetry_collector::instance().url("/ga/collect"));
  EXPECT_STREQ(payload.kind_name(), "GA");
  EXPECT_TRUE(payload.is_ga());
}

TEST_F(ReportPayloads, AnalyticsFlagsTable) {
  // Trace: interactive true gives ni=0 and false gives ni=1; value true gives ev=0 and false gives
  // ev=1.
  const ga_case cases[] = {{true, true, "ev=0", "ni=0"},
                           {false, false, "ev=1", "ni=1"},
                           {true, false, "ev=1", "ni=0"},
                           {false, true, "ev=0", "ni=1"}};
  for (const auto& c : cases) {
    ga_payload payload("x", 10000, c.interactive, "c", "a", "l", c.value, "vaso");
    EXPECT_NE(payload.body().find(c.ev), std::string::npos) << payload.body();
    EXPECT_NE(payload.body().find(c.ni), std::string::npos) << payload.body();
  }
}

TEST_F(ReportPayloads, SamplePercentAndChannel) {
  // Sample 101 drops sf entirely while 1 is kept; "Official" does not match "official", so it and
  // "beta" both report channel_id=unknown.
  EXPECT_EQ(ga_payload("x", 101, true, "c", "a", "l", true, "official").body().find("sf="),
            std::string::npos);
  EXPECT_NE(ga_payload("x", 1, true, "c", "a", "l", true, "official").body().find("&sf=1&"),
            std::string::npos);
  EXPECT_NE(
      ga_payload("x", 1, true, "c", "a", "l", true, "Official").body().find("channel_id=unknown"),
      std::string::npos);
  cfu_legacy_payload cfu("h", "i", "beta");
  EXPECT_NE(cfu.url().find("channel_id=unknown"), std::string::npos);
}

TEST_F(ReportPayloads, ClientIdSetTwiceLeavesOnePair) {
  // An empty client id and an empty label leave out cid and el; setting the id twice keeps only
  // the last value.
  ga_payload payload("", 100, true, "c", "a", "", true, "official");
  EXPECT_EQ(payload.body().find("cid="), std::string::npos);
  EXPECT_EQ(payload.body().find("el="), std::string::npos);
  payload.set_client_id("first");
  payload.set_client_id("second");
  EXPECT_EQ(payload.body().find("cid=first"), std::string::npos);
  const auto at = payload.body().find("cid=second");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(payload.body().find("cid=", at + 1), std::string::npos);
}

TEST_F(ReportPayloads, FormTextCannotAddFieldsOrLines) {
  // Separators and line breaks inside values must come back unchanged as their own field values,
  // leave tid intact, and leave no raw newline in the body.
  ga_payload payload("id", 100, true, "c&tid=evil", "a=b", "line\r\nX: y", true, "official");
  const form_fields fields = parse_form("?" + payload.body());
  EXPECT_EQ(fields.at("ec"), "c&tid=evil");
  EXPECT_EQ(fields.at("ea"), "a=b");
  EXPECT_EQ(fields.at("el"), "line\r\nX: y");
  EXPECT_EQ(fields.at("tid"), "UA-91473551-7");
  EXPECT_EQ(payload.body().find('\n'), std::string::npos);
}

TEST_F(ReportPayloads, ParseFormReadsPairsAfterSeparators) {
  // Only pairs after a '?' or '&' count, so the leading "an=pelmo" is skipped, and the empty el is
  // dropped: 3 fields. A repeated key keeps its last value.
  const form_fields fields = parse_form("an=pelmo&ec=a&ea=b&el=&ev=1");
  EXPECT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields.at("ec"), "a");
  EXPECT_EQ(fields.at("ea"), "b");
  EXPECT_EQ(fields.at("ev"), "1");
  EXPECT_EQ(fields.count("el"), 0u);
  EXPECT_EQ(fields.count("an"), 0u);
  EXPECT_EQ(parse_form("?a=1&a=2").at("a"), "2");
}

TEST_F(ReportPayloads, LegacyCheckQueryIsExact) {
  cfu_legacy_payload payload("", "local", "official");
  // Query fields are in key order; h is absent while the client id is empty and sits before iid
  // once set.
  const std::string expected_tail =
      "/cfu/checkupdate.php?channel_id=official&cl=pelmo&iid=local&osv=" + os_version_short() +
      "&prodv=" + PELMO_VERSION + "&v=" + std::to_string(packed_client_version());
  // The collector's base address is url("/") without its trailing slash.
  EXPECT_EQ(payload.url(), telemetry_collector::instance().url("/").substr(
                               0, telemetry_collector::instance().url("/").size() - 1) +
                               expected_tail);
  payload.set_client_id("install");
  EXPECT_NE(payload.url().find("&h=install&iid=local&"), std::string::npos);
  EXPECT_STREQ(payload.method(), "GET");
  EXPECT_EQ(payload.request_body(), "");
}

TEST_F(ReportPayloads, NubelBodyMembersAndOverrides) {
  // The invalid UTF-8 value is replaced by a marker, while the standard members h, cl, ostype,
  // eventName, rev and cts are added next to the caller's.
  nubel_ping_payload payload("web_test", {{"v", 7}, {"bad", std::string("\xff\xfe")}, {"n", 1}},
                             4104);
  EXPECT_EQ(payload.url(), telemetry_collector::instance().url("/n/e?i=4104"));
  const auto body = nlohmann::json::parse(payload.body());
  EXPECT_EQ(body["v"], 7);
  EXPECT_EQ(body["bad"], "invalid_utf8_redacted");
  EXPECT_EQ(body["n"], 1);
  EXPECT_EQ(body["h"], "");
  EXPECT_EQ(body["cl"], "pelmo");
  EXPECT_EQ(body["ostype"], "linux");
  EXPECT_EQ(body["eventName"], "web_test");
  EXPECT_EQ(body["rev"], client_build_number());
  EXPECT_TRUE(body["cts"].is_number());
  // Shifting out 25 bits leaves the major version, 1.
  EXPECT_EQ(packed_client_version() >> 25, 1);
}

// Release 1.6.0.6605 as reports carry it: 1 << 25, 6 << 21 and 0 << 17 above
// the build number. A new release changes these numbers here by hand.
TEST(ReportPayloadsVersion, ThisReleasesNumbers) {
  EXPECT_STREQ(PELMO_VERSION, "1.6.0.6605");
  // 33554432 + 12582912 + 6605 = 46143949.
  EXPECT_EQ(packed_client_version(), 46143949);
  EXPECT_EQ(client_build_number(), 6605);
}

TEST_F(ReportPayloads, NubelPingsCarryTheClientIdSetLast) {
  // Each payload keeps its own id; setting one on the second does not change the first.
  nubel_ping_payload first("a", nullptr, 4104);
  first.set_client_id("one");
  EXPECT_EQ(nlohmann::json::parse(first.body())["h"], "one");
  nubel_ping_payload second("b", nullptr, 4104);
  second.set_client_id("two");
  EXPECT_EQ(nlohmann::json::parse(second.body())["h"], "two");
  EXPECT_EQ(nlohmann::json::parse(first.body())["h"], "one");
}

TEST_F(ReportPayloads, NubelBodyOfNonObjectStaysEmpty) {
  // A payload that is not a JSON object yields an empty body.
  nubel_ping_payload payload("x", nlohmann::json::array({1}), 4104);
  EXPECT_EQ(payload.body(), "");
}

}  // namespace

}  // namespace pelmo::telemetry
