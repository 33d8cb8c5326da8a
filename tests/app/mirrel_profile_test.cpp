/*
 * Tests the profile service helpers. `parse_mirrel_response` turns a JSON answer into a profile
 * with issue, expiry and stale times. The request body builder combines app details, an optional
 * region and a device id. Region and device-id helpers validate or derive their values. A store
 * cache keeps profiles only of this build and schema. The `context` and `answer` builders produce
 * the nested answer JSON, so each case changes just one member.
 */
#include "app/mirrel_profile.hpp"

#include <gtest/gtest.h>

#include "session/system_info.hpp"
#include "tests/app/shell_test_support.hpp"
#include "tests/support/scoped_env.hpp"

namespace pelmo::app {

namespace {

constexpr std::int64_t received = 1700000000;

// Adds the expected context key before the given members and closes the object.
std::string context(const std::string& members) {
  return R"({"key":"webui_entry_profile_v1",)" + members + "}";
}
// Wraps contexts in `data.contexts` under the given code, which defaults to 200 and is inserted as
// raw JSON text.
std::string answer(const std::string& contexts, const std::string& code = "200") {
  return R"({"code":)" + code + R"(,"data":{"contexts":[)" + contexts + "]}}";
}

struct profile_case {
  const char* name;
  std::string body;
  // For valid cases, `group` and `ttl` are the expected matched group and time to live in seconds.
  const char* entry;  // nullptr: the empty profile
  const char* group;
  std::int64_t ttl;
};

TEST(MirrelProfile, ParserTable) {
  const std::string target =
      R"("status":0,"ttl_seconds":3600,"parameters":{"entry":"target_domain_v1"})";
  // From the rows: the ttl is capped at 86400, and zero or negative ttl is invalid. Status -1
  // without parameters gives "current_domain", while status 2 is invalid. Only "target_domain_v1"
  // or "current_domain" entries are accepted, and exactly one matching context is allowed.
  // Non-object contexts and other keys are skipped. The code must be the integer 200, the ttl must
  // be an integer, and the group must be a string.
  const profile_case cases[] = {
      {"target with group", answer(context(target + R"(,"matched_group":"b")")), "target_domain_v1",
       "b", 3600},
      {"ttl capped",
       answer(
           context(R"("status":1,"ttl_seconds":100000,"parameters":{"entry":"current_domain"})")),
       "current_domain", "", 86400},
      {"ttl zero", answer(context(R"("status":-1,"ttl_seconds":0)")), nullptr, "", 0},
      {"ttl negative", answer(context(R"("status":-1,"ttl_seconds":-5)")), nullptr, "", 0},
      {"status -1 without parameters", answer(context(R"("status":-1,"ttl_seconds":60)")),
       "current_domain", "", 60},
      {"status 2", answer(context(R"("status":2,"ttl_seconds":60)")), nullptr, "", 0},
      {"other entry",
       answer(context(R"("status":0,"ttl_seconds":60,"parameters":{"entry":"other"})")), nullptr,
       "", 0},
      {"parameters missing", answer(context(R"("status":0,"ttl_seconds":60)")), nullptr, "", 0},
      {"two matches", answer(context(target) + "," + context(target)), nullptr, "", 0},
      {"others skipped",
       answer(R"(7,"x",{"key":"other","status":5},{"status":0},)" + context(target)),
       "target_domain_v1", "", 3600},
      {"no match", answer(R"({"key":"other","status":0,"ttl_seconds":5})"), nullptr, "", 0},
      {"code 201", answer(context(target), "201"), nullptr, "", 0},
      {"code as 200.0", answer(context(target), "200.0"), nullptr, "", 0},
      {"ttl as float", answer(context(R"("status":-1,"ttl_seconds":60.0)")), nullptr, "", 0},
      {"group not a string", answer(context(target + R"(,"matched_group":3)")), nullptr, "", 0},
      {"data missing", R"({"code":200})", nullptr, "", 0},
      {"contexts not an array", R"({"code":200,"data":{"contexts":{}}})", nullptr, "", 0},
      {"not json", "{code", nullptr, "", 0},
      {"array", "[]", nullptr, "", 0},
      {"empty", "", nullptr, "", 0},
  };
  for (const auto& c : cases) {
    const mirrel_profile p = parse_mirrel_response(c.body, received);
    // Invalid results are checked for zero `issued_at` and an empty entry as well as `is_valid`.
    if (!c.entry) {
      EXPECT_FALSE(p.is_valid()) << c.name;
      EXPECT_EQ(p.issued_at, 0) << c.name;
      EXPECT_TRUE(p.entry.empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(p.is_valid()) << c.name;
    EXPECT_EQ(p.entry, c.entry) << c.name;
    EXPECT_EQ(p.matched_group, c.group) << c.name;
    EXPECT_EQ(p.issued_at, received) << c.name;
    EXPECT_EQ(p.expires_at, received + c.ttl) << c.name;
    // `stale_until` is 604800 seconds (7 days) after expiry: 1700000000 + 3600 + 604800 for the
    // first case.
    EXPECT_EQ(p.stale_until, received + c.ttl + 604800) << c.name;
    EXPECT_EQ(p.version, pelmo::session::app_version()) << c.name;
  }
}

TEST(MirrelProfile, RequestBody) {
  const std::string app = R"("app":{"platform":"windows","product":"pelmo","version":")" +
                          pelmo::session::app_version() +
                          R"("},"context_keys":["webui_entry_profile_v1"],)";
  // A given region is upper-cased ("de" becomes "DE"). An empty one falls back to the region from
  // `LC_ALL`.
  EXPECT_EQ(make_mirrel_request_body("d", "de"),
            "{" + app + R"("geo":{"region":"DE"},"user":{"device_id":"d"}})");
  {
    scoped_env all("LC_ALL", "fr_CA.UTF-8");
    EXPECT_EQ(make_mirrel_request_body("d", ""),
              "{" + app + R"("geo":{"region":"CA"},"user":{"device_id":"d"}})");
  }
  scoped_env all("LC_ALL", "es_419.UTF-8");  // not letters: no "geo"
  EXPECT_EQ(make_mirrel_request_body("d", ""), "{" + app + R"("user":{"device_id":"d"}})");
}

TEST(MirrelProfile, RegionCodes) {
  // The region is the two upper-case letters after '_', before any '.' or '@'. Lower-case
  // ("en_us"), digits ("419") or no '_' ("C") give "".
  const std::pair<const char*, const char*> locales[] = {
      {"de_DE.UTF-8", "DE"},
      {"pt_BR", "BR"},
      {"sr_RS@latin", "RS"},
      {"C", ""},
      {"es_419.UTF-8", ""},
      {"en_us", ""},
      {"", ""},
  };
  for (const auto& [locale, region] : locales)
    EXPECT_EQ(region_code_from_locale(locale), region) << locale;
  const std::pair<const char*, const char*> normalized[] = {
      {"de", "DE"}, {"Us", "US"}, {"DEU", ""}, {"d1", ""}, {"", ""}};
  for (const auto& [text, region] : normalized)
    EXPECT_EQ(normalize_region_code(text), region) << text;

  shell_test::store_fixture f;
  // Stored values may be JSON strings or bare text and are returned as stored, not upper-cased, so
  // "\"de\"" gives "de". Values that are not two letters give "".
  const std::pair<const char*, const char*> stored[] = {
      {"\"de\"", "de"}, {"FR", "FR"}, {"DEU", ""}, {"\"DEU\"", ""}, {"1a", ""}};
  for (const auto& [value, region] : stored) {
    f.store.put(mirrel::geo_key, value);
    EXPECT_EQ(stored_region_code(f.store), region) << value;
  }
}

TEST(MirrelProfile, DeviceIdIsKeptOrReplaced) {
  EXPECT_TRUE(is_uuid_v4("3b241101-e2bb-4255-8caf-4136c566a962"));
  // These fail because of upper-case hex, version digit 3, variant digit 7, or a misplaced hyphen.
  const char* bad[] = {
      "3B241101-E2BB-4255-8CAF-4136C566A962", "3b241101-e2bb-3255-8caf-4136c566a962",
      "3b241101-e2bb-4255-7caf-4136c566a962", "3b241101e2bb-4255-8caf-4136c566a9620", ""};
  for (const char* text : bad) EXPECT_FALSE(is_uuid_v4(text)) << text;
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(is_uuid_v4(random_uuid_v4()));

  shell_test::store_fixture f;
  // An invalid stored id is replaced by a new one, which is saved; the next call returns the saved
  // id.
  f.store.put_string(mirrel::device_id_key, bad[0]);
  const std::string id = mirrel_device_id(f.store);
  EXPECT_TRUE(is_uuid_v4(id));
  EXPECT_EQ(f.store.get_string(mirrel::device_id_key, ""), id);
  EXPECT_EQ(mirrel_device_id(f.store), id);
}

TEST(MirrelProfile, CacheKeepsOnlyProfilesOfThisBuild) {
  shell_test::store_fixture f;
  EXPECT_FALSE(load_cached_mirrel_profile(f.store).is_valid());
  mirrel_profile p = parse_mirrel_response(
      answer(context(
          R"("status":0,"ttl_seconds":60,"parameters":{"entry":"target_domain_v1"},"matched_group":"g")")),
      received);
  save_cached_mirrel_profile(f.store, p);
  const std::string text = f.store.get_string(mirrel::cache_key, "");
  // Keys are written in alphabetical order. `expires_at` is 1700000000 + 60, and `stale_until`
  // adds 604800 more, giving 1700604860.
  EXPECT_EQ(text, R"({"context_key":"webui_entry_profile_v1","entry":"target_domain_v1",)"
                  R"("environment":"production","expires_at":1700000060,"issued_at":1700000000,)"
                  R"("matched_group":"g","platform":"windows","product":"pelmo","schema":1,)"
                  R"("stale_until":1700604860,"version":")" +
                      pelmo::session::app_version() + R"("})");
  const mirrel_profile loaded = load_cached_mirrel_profile(f.store);
  EXPECT_TRUE(loaded.is_valid());
  EXPECT_EQ(loaded.matched_group, "g");
  EXPECT_EQ(loaded.stale_until, 1700604860);

  // An invalid profile is never written over a good one.
  save_cached_mirrel_profile(f.store, mirrel_profile{});
  EXPECT_EQ(f.store.get_string(mirrel::cache_key, ""), text);

  // A different version, a string schema, a non-numeric `issued_at` or another product each make
  // the cached profile invalid.
  const std::pair<std::string, std::string> foreign[] = {
      {"\"version\":\"" + pelmo::session::app_version() + "\"", R"("version":"0.0.0.1")"},
      {R"("schema":1)", R"("schema":"1")"},
      {R"("issued_at":1700000000)", R"("issued_at":"x")"},
      {R"("product":"pelmo")", R"("product":"other")"},
  };
  for (const auto& [from, to] : foreign) {
    std::string changed = text;
    changed.replace(changed.find(from), from.size(), to);
    f.store.put_string(mirrel::cache_key, changed);
    EXPECT_FALSE(load_cached_mirrel_profile(f.store).is_valid()) << to;
  }
  // A cache value that is not an object loads as invalid.
  f.store.put_string(mirrel::cache_key, "[1]");
  EXPECT_FALSE(load_cached_mirrel_profile(f.store).is_valid());
}

}  // namespace

}  // namespace pelmo::app
