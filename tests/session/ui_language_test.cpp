#include "session/ui_language.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_folder.hpp"

namespace pelmo::session {

namespace fs = std::filesystem;

namespace {

std::string hex_key(const std::string& english) {
  char key[17];
  std::snprintf(key, sizeof key, "%016llx",
                static_cast<unsigned long long>(fnv1a_64(english.data(), english.size())));
  return key;
}

TEST(Fnv1a64, PublishedVectors) {
  const std::pair<std::string, std::uint64_t> cases[] = {
      {"", 0xcbf29ce484222325ull},
      {"a", 0xaf63dc4c8601ec8cull},
      {"foobar", 0x85944171f73967e8ull},
  };
  for (const auto& [text, hash] : cases)
    EXPECT_EQ(fnv1a_64(text.data(), text.size()), hash) << text;
  const unsigned char high[] = {0xFF};  // bytes are taken unsigned
  EXPECT_EQ(fnv1a_64(high, 1), (0xcbf29ce484222325ull ^ 0xFF) * 0x100000001b3ull);
}

// Runs in a working folder of its own holding "localization/xx.lang".
class Localize : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
    fs::create_directories("localization");
  }
  void TearDown() override {
    set_ui_language("");
    fs::current_path(old_cwd_);
  }
  static void write_lang(const std::string& language, const std::string& text) {
    std::ofstream(("localization/" + language + ".lang").c_str(), std::ios::binary) << text;
  }

  fs::path old_cwd_;
  loopback::temp_folder folder_{"pelmo-lang"};
  const fs::path dir_ = folder_.path();
};

TEST_F(Localize, LooksUpTheKeyOfTheEnglishText) {
  const std::string long_text(4095, 'x');
  const std::string too_long(4096, 'y');
  write_lang("xx", "\n" + hex_key("Other") + " Anders\n" + hex_key("Torrent Add Failed") +
                       " Torrent nicht hinzugefügt\n" + hex_key("Error {}") + "\tFehler {}\r\n" +
                       hex_key("Empty") + "\n" + hex_key("Long") + " " + long_text.substr(1) +
                       "\n" + hex_key("Too long") + " " + too_long + "\n" + "# a comment " +
                       hex_key("Comment") + " no\n" + hex_key("Last") + " Letzte");
  set_ui_language("xx");
  EXPECT_EQ(ui_language(), "xx");

  const std::pair<const char*, std::string> cases[] = {
      {"Torrent Add Failed", " Torrent nicht hinzugefügt"},  // keeps the separating blank
      {"Error {}", "\tFehler {}"},                           // CR LF ends the line
      {"Other", " Anders"},
      {"Empty", ""},
      {"Long", " " + long_text.substr(1)},  // 4095 characters fit
      {"Too long", "Too long"},
      {"Comment", "Comment"},  // only the first word of a line is a key
      {"Missing", "Missing"},
      {"Last", " Letzte"},  // no line end after the last line
  };
  for (const auto& [english, expected] : cases) EXPECT_EQ(localize(english), expected) << english;
}

TEST_F(Localize, KeysAreLowerCaseHex) {
  std::string key = hex_key("Help us improve");
  std::string upper = key;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(key, upper) << "pick a text whose key has a letter";
  write_lang("xx", upper + " WRONG\n");
  set_ui_language("xx");
  EXPECT_EQ(localize("Help us improve"), "Help us improve");
}

TEST_F(Localize, FallsBackToEnglish) {
  write_lang("xx", hex_key("Hello") + " Hallo\n");
  fs::create_directories("other");
  std::ofstream("other/xx.lang") << hex_key("Hello") + " Outside\n";
  const std::pair<const char*, const char*> cases[] = {
      {"", "Hello"},             // no language: the disk is not touched
      {"yy", "Hello"},           // no such file
      {"../other/xx", "Hello"},  // not a plain name: never leaves the folder
      {"xx", " Hallo"},
  };
  for (const auto& [language, expected] : cases) {
    set_ui_language(language);
    EXPECT_EQ(localize("Hello"), expected) << language;
  }
  EXPECT_EQ(localize(nullptr), "");
}

// The file is read once and kept: a file rewritten (even at once, to the same
// size), another language or a file gone is seen by the next look.
TEST_F(Localize, AChangedFileOrLanguageIsSeenByTheNextLook) {
  write_lang("xx", hex_key("Hello") + " Hallo\n");
  write_lang("yy", hex_key("Hello") + " Hola\n");
  const struct {
    const char* what;
    std::function<void()> change;
    const char* expected;
  } steps[] = {
      {"first look", [] { set_ui_language("xx"); }, " Hallo"},
      {"looked at again", [] {}, " Hallo"},
      {"rewritten", [] { write_lang("xx", hex_key("Hello") + " Hullo\n"); }, " Hullo"},
      {"replaced",
       [] {
         write_lang("zz", hex_key("Hello") + " Moin\n");
         fs::rename("localization/zz.lang", "localization/xx.lang");
       },
       " Moin"},
      {"another language", [] { set_ui_language("yy"); }, " Hola"},
      {"its file gone", [] { fs::remove("localization/yy.lang"); }, "Hello"},
      {"back", [] { set_ui_language("xx"); }, " Moin"},
  };
  for (const auto& step : steps) {
    step.change();
    EXPECT_EQ(localize("Hello"), step.expected) << step.what;
  }
}

// Threads look while the language changes: each gets the text of one of them.
TEST_F(Localize, ThreadsLookWhileTheLanguageChanges) {
  write_lang("xx", hex_key("Hello") + " Hallo\n");
  write_lang("yy", hex_key("Hello") + " Hola\n");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int look = 0; look < 200; ++look) {
        if (t == 0) set_ui_language(look % 2 ? "xx" : "yy");
        const std::string text = localize("Hello");
        EXPECT_TRUE(text == " Hallo" || text == " Hola" || text == "Hello") << text;
      }
    });
  for (std::thread& t : threads) t.join();
}

}  // namespace

}  // namespace pelmo::session
