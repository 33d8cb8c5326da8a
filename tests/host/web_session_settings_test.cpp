// The host's reactions to setting changes and to remote configuration.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/autostart.hpp"
#include "serving/permissions.hpp"
#include "session/ui_language.hpp"
#include "tests/support/host_fixture.hpp"
#include "tests/support/host_parts.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_log_sink.hpp"
#include "webui/marrowin_webui.hpp"
#include "webui/webui_reply.hpp"

namespace pelmo::host {

namespace fs = std::filesystem;

namespace {

// Keeps the process-wide interface language of the other tests.
struct language_guard {
  std::string saved = pelmo::session::ui_language();
  ~language_guard() { pelmo::session::set_ui_language(saved); }
};

}  // namespace

TEST(WebSessionSettings, AutostartEntryFollowsTheSetting) {
  host_fixture f;
  scoped_env config("XDG_CONFIG_HOME", f.root().file("config").c_str());
  web_session& host = f.build();
  const std::string entry = pelmo::platform::autostart_entry_path();
  ASSERT_EQ(entry, f.root().file("config") + "/autostart/pelmo.desktop");

  host.settings().set_int("autostart", 1);
  EXPECT_TRUE(fs::exists(entry));
  host.settings().set_int("autostart", 0);
  EXPECT_FALSE(fs::exists(entry));
}

// A user repairs by setting again what the program shows: the log-on entry
// deleted behind its back, the interface language changed by something else.
TEST(WebSessionSettings, SettingTheShownValueAgainAppliesIt) {
  // The guard is declared first, so it is destroyed last and restores the language after the host
  // and fixture are gone.
  language_guard keep;
  host_fixture f;
  scoped_env home("HOME", f.root().file("home").c_str());
  // With XDG_CONFIG_HOME given no value, the entry path falls back to HOME plus "/.config", as the
  // assertion below checks, so the test never touches the real user's folders.
  scoped_env config("XDG_CONFIG_HOME", nullptr);
  web_session& host = f.build();
  // Sends "setsetting" through the web UI dispatcher with full permissions, taking
  // "&s=name&v=value" pairs. A reply holding a "messages" member fails the test, so each call must
  // be accepted without one.
  const auto setsetting = [&](const std::string& pairs) {
    pelmo::webui::webui_reply reply = pelmo::webui::make_webui_reply();
    EXPECT_TRUE(parts(host).webui().dispatch_action("setsetting", reply, pairs.c_str(),
                                                    &pelmo::serving::full_permissions));
    EXPECT_FALSE(reply.contains("messages")) << reply.dump();
  };
  const std::string entry = pelmo::platform::autostart_entry_path();
  ASSERT_EQ(entry, f.root().file("home") + "/.config/autostart/pelmo.desktop");

  // The second "true" equals the value already shown. It must still recreate the deleted entry, so
  // the setting path may not skip work on an unchanged value.
  setsetting("&s=autostart&v=true");
  ASSERT_TRUE(fs::exists(entry));
  fs::remove(entry);
  setsetting("&s=autostart&v=true");
  EXPECT_TRUE(fs::exists(entry));

  setsetting("&s=language&v=de");
  ASSERT_EQ(pelmo::session::ui_language(), "de");
  // Changes the language behind the host's back. Sending the same "de" again must apply it once
  // more.
  pelmo::session::set_ui_language("fr");
  setsetting("&s=language&v=de");
  EXPECT_EQ(pelmo::session::ui_language(), "de");
}

// Each rejected value (a path, "..", an empty string, a dot, a space) leaves the earlier "de" in
// place. "pt-BR" shows that a hyphen is accepted.
TEST(WebSessionSettings, LanguageTakesOnlyAPlainName) {
  language_guard keep;
  host_fixture f;
  scoped_env config("XDG_CONFIG_HOME", f.root().file("config").c_str());
  web_session& host = f.build();
  host.settings().set_str("language", "de");
  EXPECT_EQ(pelmo::session::ui_language(), "de");
  for (const char* bad : {"../../etc/passwd", "de/..", "..", "", "de.lang", "a b"}) {
    SCOPED_TRACE(bad);
    host.settings().set_str("language", bad);
    EXPECT_EQ(pelmo::session::ui_language(), "de");
  }
  host.settings().set_str("language", "pt-BR");
  EXPECT_EQ(pelmo::session::ui_language(), "pt-BR");

  // Other names reach neither the language nor the platform services.
  host.settings().set_str("save_path", f.root().file("elsewhere"));
  // After two unrelated names are set, the language stays "pt-BR" and no autostart entry appears.
  // The handler reacts only to its own names.
  host.settings().set_int("max_active_downloading", 1);
  EXPECT_EQ(pelmo::session::ui_language(), "pt-BR");
  EXPECT_FALSE(fs::exists(pelmo::platform::autostart_entry_path()));
}

// Applied one after the other on one host: each case starts from what the cases
// before it left.
TEST(WebSessionSettings, RemoteConfigurationTable) {
  // "before" runs ahead of the apply. "stored" pairs are read with a default of -1, so -1 means
  // the key is absent. "raises" expects the apply to throw.
  struct features_case {
    const char* name;
    std::function<void(web_session&)> before;
    const char* features;
    std::vector<std::pair<const char*, int>> stored;
    std::string sampled;  // "/store/ga/sample_percent" afterwards
    std::string url;      // the wallet update URL afterwards
    bool raises;
  };
  // Writing "x" lets a case tell whether the apply rewrote the key. The first case's 250 leaves
  // "2"; the second, after this mark, still finds "x", so a repeated value decides nothing anew.
  const auto mark_sampling = [](web_session& h) { h.store().put("/store/ga/sample_percent", "x"); };
  const auto nothing = [](web_session&) {};
  // The cases build on each other. "empty url keeps it" expects the URL set two rows earlier.
  // "/other" reads -1, so it was never stored. 1e300 and -3e10 leave swarm_percent at the -4 of
  // the case before, and sample_percent keeps 5.
  const features_case cases[] = {
      {"fine percent stored and re-decided",
       nothing,
       R"({"/ga/sample_percent_fine": 250})",
       {{"/ga/sample_percent_fine", 250}},
       "2",
       "",
       false},
      {"the same again changes nothing",
       mark_sampling,
       R"({"/ga/sample_percent_fine": 250})",
       {{"/ga/sample_percent_fine", 250}},
       "x",
       "",
       false},
      {"a string is ignored",
       mark_sampling,
       R"({"/ga/sample_percent_fine": "300"})",
       {{"/ga/sample_percent_fine", 250}},
       "x",
       "",
       false},
      {"swarm percent truncated",
       nothing,
       R"({"/wallet/swarm_percent": 37.9})",
       {{"/wallet/swarm_percent", 37}},
       "x",
       "",
       false},
      {"sample percent stored",
       nothing,
       R"({"/wallet/sample_percent": 5})",
       {{"/wallet/sample_percent", 5}},
       "x",
       "",
       false},
      {"update url replaced",
       nothing,
       R"({"/wallet/update_url": "https://w.pelmora.example/u"})",
       {},
       "x",
       "https://w.pelmora.example/u",
       false},
      {"empty url keeps it",
       nothing,
       R"({"/wallet/update_url": ""})",
       {},
       "x",
       "https://w.pelmora.example/u",
       false},
      {"a number for the url is ignored",
       nothing,
       R"({"/wallet/update_url": 7})",
       {},
       "x",
       "https://w.pelmora.example/u",
       false},
      {"null has no members",
       nothing,
       "null",
       {{"/wallet/swarm_percent", 37}},
       "x",
       "https://w.pelmora.example/u",
       false},
      {"unknown keys are ignored",
       nothing,
       R"({"/other": 1, "/wallet/swarm_percent": -4})",
       {{"/other", -1}, {"/wallet/swarm_percent", -4}},
       "x",
       "https://w.pelmora.example/u",
       false},
      {"a float beyond the int range is no setting",
       nothing,
       R"({"/wallet/swarm_percent": 1e300, "/wallet/sample_percent": -3e10})",
       {{"/wallet/swarm_percent", -4}},
       "x",
       "https://w.pelmora.example/u",
       false},
      {"an array raises",
       nothing,
       "[1, 2]",
       {{"/wallet/swarm_percent", -4}},
       "x",
       "https://w.pelmora.example/u",
       true},
  };
  // One fixture and one host serve all the cases. The sink captures the logger output for the
  // check at the end.
  host_fixture f;
  web_session& host = f.build();
  auto sink = std::make_shared<test_log_sink>();
  parts(host).loggers().add_sink(sink);
  for (const features_case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before(host);
    const nlohmann::json features = nlohmann::json::parse(c.features);
    // Only the array case throws nlohmann::json::invalid_iterator. The checks after it still run
    // and show that the throw left the stored values as they were.
    if (c.raises)
      EXPECT_THROW(parts(host).updates().apply_features(features),
                   nlohmann::json::invalid_iterator);
    else
      parts(host).updates().apply_features(features);
    for (const auto& [key, value] : c.stored)
      EXPECT_EQ(host.store().get_int(key, -1), value) << key;
    EXPECT_EQ(host.store().get("/store/ga/sample_percent", ""), c.sampled);
    EXPECT_EQ(parts(host).wallet_update_url(), c.url);
  }
  // The wallet decision runs on every sample percent, also an unchanged one.
  sink->clear();
  parts(host).updates().apply_features(nlohmann::json::parse(R"({"/wallet/sample_percent": 5})"));
  EXPECT_TRUE(sink->contains("[wallet_launcher] [debug] Wallet sample percent now 5"));
}

}  // namespace pelmo::host
