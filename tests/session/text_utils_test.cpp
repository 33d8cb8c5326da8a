/*
 * Covers the text helpers: the 64-bit FNV-1a hash, whose lowercase hex form keys the lines of a
 * language file, and localized lookup through those keys. It also covers UTF-8 validation with
 * strict and lenient UTF-16 conversion, log escaping, ASCII case-blind matching, truncation, quote
 * stripping, the default browser name behind a replaceable command runner, running a command under
 * a deadline, and UTC time text. The Localize fixture moves the working folder into a temp folder
 * because language files are read from a relative localization folder. Tests that change global
 * state, such as the language or the runner, reset it at the end.
 */
#include "session/text_utils.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_folder.hpp"

namespace fs = std::filesystem;

namespace {

// Sixteen lowercase hex digits plus the terminator fill the 17-byte buffer exactly; this is the
// key form the language file expects.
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
  // The expected value is one step of the hash done by hand: xor the byte into the starting value,
  // then multiply. Sign-extending 0xFF into a negative char would give a different result.
  const unsigned char high[] = {0xFF};  // bytes are taken unsigned
  EXPECT_EQ(fnv1a_64(high, 1), (0xcbf29ce484222325ull ^ 0xFF) * 0x100000001b3ull);
}

// Runs in a working folder of its own holding "localization/xx.lang".
class Localize : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    // Language files are found relative to the working folder. TearDown moves back before folder_
    // is destroyed and the temp folder removed.
    fs::current_path(dir_);
    fs::create_directories("localization");
  }
  void TearDown() override {
    // The chosen language is global, so it is cleared for later tests.
    set_ui_language("");
    fs::current_path(old_cwd_);
  }
  static void write_lang(const std::string& language, const std::string& text) {
    // Binary mode keeps the CR LF line and the missing final line end exactly as written.
    std::ofstream(("localization/" + language + ".lang").c_str(), std::ios::binary) << text;
  }

  fs::path old_cwd_;
  loopback::temp_folder folder_{"pelmo-lang"};
  const fs::path dir_ = folder_.path();
};

TEST_F(Localize, LooksUpTheKeyOfTheEnglishText) {
  // The Long value, counting its separating blank, is 4095 characters and is returned. The Too
  // long value is longer, so the lookup gives back the English text.
  const std::string long_text(4095, 'x');
  const std::string too_long(4096, 'y');
  // The file opens with an empty line and mixes space and tab separators. It also has a key with
  // nothing after it, a commented line whose second word is a key, and a last line without a line
  // end.
  write_lang("xx", "\n" + hex_key("Other") + " Anders\n" + hex_key("Torrent Add Failed") +
                       " Torrent nicht hinzugefügt\n" + hex_key("Error {}") + "\tFehler {}\r\n" +
                       hex_key("Empty") + "\n" + hex_key("Long") + " " + long_text.substr(1) +
                       "\n" + hex_key("Too long") + " " + too_long + "\n" + "# a comment " +
                       hex_key("Comment") + " no\n" + hex_key("Last") + " Letzte");
  set_ui_language("xx");
  EXPECT_EQ(ui_language(), "xx");

  // The value is everything after the 16-digit key, separator included, up to CR or LF.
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
  // Upper and lower case would be equal without a hex letter, and the test would then prove
  // nothing.
  ASSERT_NE(key, upper) << "pick a text whose key has a letter";
  write_lang("xx", upper + " WRONG\n");
  set_ui_language("xx");
  // An uppercase key never matches, so the English text comes back.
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
  // A null text yields an empty string.
  EXPECT_EQ(localize(nullptr), "");
}

TEST(Utf8, ValidityTable) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain ascii", true},
      {"gr\xC3\xBC\xC3\x9F", true},    // two-byte sequences
      {"\xE2\x82\xAC", true},          // three bytes
      {"\xF0\x9F\x98\x80", true},      // four bytes (U+1F600)
      {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF
      {std::string("a\0b", 3), true},  // zero is a character
      {"\xC0\x80", false},             // overlong zero
      {"a\xC0", false},                // 0xC0 anywhere
      {"\xC1\xBF", false},             // overlong
      {"\xE0\x80\xAF", false},         // overlong three bytes
      {"\xF0\x80\x80\xAF", false},     // overlong four bytes
      {"\xED\xA0\x80", false},         // encoded surrogate
      {"\xF4\x90\x80\x80", false},     // above U+10FFFF
      {"\xF5\x80\x80\x80", false},     // lead byte out of range
      {"\x80", false},                 // lone continuation
      {"\xC3\x28", false},             // continuation missing
      {"\xFF", false},
      {"ab\xC3", false},  // ends inside a sequence
      {"\xE2\x82", false},
      {"\xF0\x9F\x98", false},
  };
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(is_valid_utf8(text), valid) << ::testing::PrintToString(text);
    if (!valid) {
      // Whatever the validator rejects, the strict conversion refuses with range_error.
      EXPECT_THROW(utf8_to_wide(text), std::range_error) << ::testing::PrintToString(text);
    }
  }
}

TEST(Utf8, LenientConversionReplacesInvalidSequences) {
  // The lenient conversion drops an unfinished tail and emits one replacement character for each
  // rejected step, consuming the byte that rejects. A four-byte sequence becomes a surrogate pair.
  const std::pair<std::string, std::u16string> cases[] = {
      {"a\xFF"
       "b",
       u"a\uFFFDb"},
      {"a\xE2\x82", u"a"},                // unfinished at the end: dropped
      {"\xC0\x80", u"\uFFFD\uFFFD"},      // each rejected byte is consumed
      {"\xE2\x41x", u"\uFFFDx"},          // the byte that rejects is consumed too
      {"\xED\xA0\x80", u"\uFFFD\uFFFD"},  // 0xED then 0xA0 rejects, 0x80 rejects alone
      {"\xE2\x82\xAC", u"\u20AC"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},  // surrogate pair
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      {"", u""},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(utf8_to_wide_lenient(text), expected) << ::testing::PrintToString(text);
}

TEST(Utf8, StrictConversionsRoundTrip) {
  const std::pair<std::string, std::u16string> cases[] = {
      {"", u""},
      {"magnet:?xt=urn", u"magnet:?xt=urn"},
      {"\xC3\xA4\xC3\xB6\xC3\xBC", u"\u00E4\u00F6\u00FC"},
      {"\xE2\x80\xA6\xEF\xBF\xBD", u"\u2026\uFFFD"},
      {"\xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF", u"\U0001F600 \U0010FFFF"},
      {"\xF0\x90\x80\x80", u"\U00010000"},
  };
  // Each pair is checked in both directions, including the largest code point and the first one
  // that needs a surrogate pair.
  for (const auto& [utf8, utf16] : cases) {
    EXPECT_EQ(utf8_to_wide(utf8), utf16) << utf8;
    EXPECT_EQ(wide_to_utf8(utf16), utf8) << utf8;
  }
}

TEST(Utf8, StrictConversionsStopAtZero) {
  // A zero ends the input for both strict conversions, so the invalid unit after it is never
  // reached and nothing is thrown.
  EXPECT_EQ(utf8_to_wide(std::string("ab\0\xFF", 4)), u"ab");
  EXPECT_EQ(wide_to_utf8(std::u16string(u"ab\0\xD800", 4)), "ab");
}

TEST(Utf8, UnpairedSurrogatesThrow) {
  // A lone high surrogate, a lone low one, a high one followed by a plain letter, and a low one
  // before a high one all lack a proper pair.
  const std::u16string cases[] = {
      std::u16string(1, char16_t(0xD800)), std::u16string(1, char16_t(0xDC00)),
      std::u16string{u'a', char16_t(0xD83D), u'b'},
      std::u16string{char16_t(0xDE00), char16_t(0xD83D)},  // reversed pair
  };
  for (const std::u16string& text : cases) EXPECT_THROW(wide_to_utf8(text), std::range_error);
}

TEST(Utf8, PrintableLogTextEscapesControlsAndBrokenSequences) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain name 1.0 [x]", "plain name 1.0 [x]"},
      {"evil\r\n[2026-01-01] [webui] [info] forged",
       "evil\\r\\n[2026-01-01] [webui] [info] forged"},
      {"tab\there", "tab\\there"},
      {"back\\slash", "back\\\\slash"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x1b[31mred\x7f", "\\x1B[31mred\\x7F"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"c1 \xc2\x85 nel", "c1 \\xC2\\x85 nel"},
      {"bad \xff\xfe", "bad \\xFF\\xFE"},
      {"cut \xe2\x82", "cut \\xE2\\x82"},
      {"lone \xc3(", "lone \\xC3("},
      {"overlong \xc0\xaf", "overlong \\xC0\\xAF"},
      {"surrogate \xed\xa0\x80", "surrogate \\xED\\xA0\\x80"},
  };
  // Besides the exact output, every result must itself be valid UTF-8 and free of CR and LF, so
  // one escaped text can never split into two log lines.
  for (const auto& [text, expected] : cases) {
    const std::string out = printable_log_text(text);
    EXPECT_EQ(out, expected) << expected;
    EXPECT_TRUE(is_valid_utf8(out)) << expected;
    EXPECT_EQ(out.find_first_of("\r\n"), std::string::npos) << expected;
  }
}

TEST(CaseBlind, StartsAndEndsWith) {
  struct affix_case {
    const char16_t* text;
    const char16_t* affix;
    bool starts;
    bool ends;
  };
  // Only ASCII letters fold, so characters that differ just by the case bit, such as '[' and '{',
  // stay unequal. A null text behaves as empty.
  const affix_case cases[] = {
      {u"Magnet:?xt=urn:btih", u"magnet:?", true, false},
      {u"MAGNET:?", u"magnet:?", true, true},
      {u"file.TORRENT", u".torrent", false, true},
      {u"", u"", true, true},
      {u"text", u"", false, false},  // an empty affix matches only an empty text
      {u"ab", u"abc", false, false},
      {u"\u00C4bc", u"\u00E4", false, false},  // only ASCII letters fold
      {u"[x]", u"{", false, false},            // '[' is not a capital '{'
      {nullptr, u"", true, true},
  };
  for (const affix_case& c : cases) {
    EXPECT_EQ(wstarts_with_nocase(c.text, c.affix), c.starts);
    EXPECT_EQ(wends_with_nocase(c.text, c.affix), c.ends);
  }
}

TEST(CaseBlind, Find) {
  const char16_t* text = u"Software PELMO pelmo";
  // The first match is returned as a pointer into the text, here the uppercase word at offset 9.
  // An empty needle finds nothing.
  EXPECT_EQ(wfind_nocase(text, u"pelmo"), text + 9);
  EXPECT_EQ(wfind_nocase(text, u"WARE"), text + 4);
  EXPECT_EQ(wfind_nocase(text, u"pelmora"), nullptr);
  EXPECT_EQ(wfind_nocase(text, u""), nullptr);
  EXPECT_EQ(wfind_nocase(u"", u""), nullptr);
  EXPECT_EQ(wfind_nocase(nullptr, u"a"), nullptr);
}

TEST(Truncate, CutsWithAnEllipsis) {
  struct cut_case {
    std::u16string text;
    std::size_t n;
    std::u16string expected;
    bool changed;
  };
  // The result is at most n units, ending with the ellipsis when cut. The change is reported when
  // n is below the length, and also whenever n is zero, even on empty text. With n 4 on ab, a
  // pair, cd, keeping the pair would exceed the limit, so only ab and the ellipsis remain.
  const cut_case cases[] = {
      {u"0123456789", 4, u"012\u2026", true},
      {u"0123456789", 10, u"0123456789", false},
      {u"0123456789", 11, u"0123456789", false},
      {u"0123456789", 9, u"01234567\u2026", true},
      {u"0123456789", 1, u"\u2026", true},
      {u"0123456789", 0, u"", true},
      {u"", 0, u"", true},
      {u"", 3, u"", false},
      // A surrogate pair is kept whole or dropped whole.
      {u"ab\U0001F600cd", 4, u"ab\u2026", true},
      {u"ab\U0001F600cd", 5, u"ab\U0001F600\u2026", true},
  };
  for (const cut_case& c : cases) {
    std::u16string text = c.text;
    EXPECT_EQ(truncate_with_ellipsis(text, c.n), c.changed) << c.n;
    EXPECT_EQ(text, c.expected) << c.n;
    // Each cut must still convert strictly, so no lone surrogate was left behind.
    EXPECT_NO_THROW(wide_to_utf8(text));
  }
}

TEST(StripQuotes, RemovesOneQuoteAtEachEnd) {
  // At most one quote goes from each end, and a lone quote counts for both ends, leaving empty;
  // inner quotes stay.
  const std::pair<std::string, std::string> cases[] = {
      {"\"C:/x\"", "C:/x"},   {"\"", ""}, {"\"\"", ""},     {"\"a", "a"}, {"a\"", "a"},
      {"\"\"a\"\"", "\"a\""}, {"", ""},   {"a\"b", "a\"b"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(strip_quotes(text), expected) << text;
}

TEST(DefaultBrowser, MapsDesktopIds) {
  // Only exact known ids map to a display name. Other ids pass through unchanged, while an empty
  // id or one carrying CR LF yields empty.
  const std::pair<std::string, std::string> cases[] = {
      {"google-chrome.desktop", "Chrome"},
      {"firefox-esr.desktop", "FireFox"},
      {"org.mozilla.firefox.desktop", "FireFox"},
      {"microsoft-edge.desktop", "Edge"},
      {"opera.desktop", "Opera"},
      {"chromium.desktop", "chromium"},
      {"Google-Chrome.desktop", "Google-Chrome"},  // exact match only
      {"vivaldi-stable", "vivaldi-stable"},
      {"", ""},
      {"evil\r\nX-Header: 1", ""},
  };
  for (const auto& [id, name] : cases) EXPECT_EQ(browser_name_from_desktop_id(id), name) << id;
}

TEST(DefaultBrowser, AsksXdgSettingsOnce) {
  std::vector<std::vector<std::string>> calls;
  std::string answer = "firefox-esr.desktop\n";
  bool succeed = true;
  // The runner replaces the real command and records each call. It captures the test's locals by
  // reference, so it is cleared before they go out of scope.
  set_browser_command_runner([&](const std::vector<std::string>& argv, std::string& output) {
    calls.push_back(argv);
    output = answer;
    return succeed;
  });
  EXPECT_EQ(default_browser_name(), "FireFox");
  EXPECT_EQ(default_browser_name(), "FireFox");
  // Two lookups, one call: the answer is kept after the first query.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"xdg-settings", "get", "default-web-browser"}));

  const struct {
    std::string answer;
    bool succeed;
    std::string expected;
  } cases[] = {
      {"  google-chrome.desktop \r\n", true, "Chrome"},
      {"chromium.desktop\nmore\n", true, "chromium"},
      {"", true, ""},
      {"firefox.desktop\n", false, ""},  // a failed query names no browser
  };
  for (const auto& c : cases) {
    answer = c.answer;
    succeed = c.succeed;
    // Each case sees its new answer, so setting a runner drops the kept answer. The output is cut
    // to its first line and trimmed of blanks and CR.
    set_browser_command_runner([&](const std::vector<std::string>& argv, std::string& output) {
      output = answer;
      return succeed;
    });
    EXPECT_EQ(default_browser_name(), c.expected) << c.answer;
  }
  // No later test can reach this test's locals through the runner.
  set_browser_command_runner(nullptr);
}

// Asked once at start in the background: a report's user agent never waits.
TEST(DefaultBrowser, IsAskedInTheBackgroundWithoutWaiting) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  set_browser_command_runner(
      [&calls, released](const std::vector<std::string>&, std::string& output) {
        ++calls;
        released.wait();
        output = "google-chrome.desktop\n";
        return true;
      });
  start_default_browser_query();
  // While the runner is blocked, asking returns empty at once instead of waiting.
  EXPECT_EQ(default_browser_name(), "");  // still being asked
  release.set_value();
  // Polls for up to about 30 seconds, 3000 rounds of 10 ms, for the background answer.
  for (int i = 0; i < 3000 && default_browser_name().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(default_browser_name(), "Chrome");
  EXPECT_EQ(calls, 1);
  set_browser_command_runner(nullptr);
}

TEST(RunCommand, CapturesStandardOutput) {
  std::string output;
  EXPECT_TRUE(
      run_command_output({"printf", "%s\\n", "hello world"}, output, std::chrono::seconds(10)));
  EXPECT_EQ(output, "hello world\n");
}

TEST(RunCommand, FailuresGiveFalse) {
  std::string output = "stale";
  EXPECT_FALSE(
      run_command_output({"pelmo-no-such-program-here"}, output, std::chrono::seconds(10)));
  // Failure empties the output, discarding both the stale content and any partial output.
  EXPECT_EQ(output, "");
  EXPECT_FALSE(
      run_command_output({"sh", "-c", "echo partial; exit 3"}, output, std::chrono::seconds(10)));
  EXPECT_EQ(output, "");
  EXPECT_FALSE(run_command_output({}, output, std::chrono::seconds(10)));
}

TEST(RunCommand, KillsAProgramThatOutlivesItsDeadline) {
  std::string output;
  // The grandchild keeps the pipe open too; the whole group is killed.
  EXPECT_FALSE(run_command_output({"sh", "-c", "sleep 30 & sleep 30"}, output,
                                  std::chrono::milliseconds(200)));
}

TEST(UtcTimeText, FormatsInUtc) {
  struct row {
    std::time_t t;
    const char* text;
  };
  // Formatted as UTC without a zone suffix, a leap day included.
  const row rows[] = {
      {0, "1970-01-01T00:00:00"},
      {951782400, "2000-02-29T00:00:00"},
      {1798761599, "2026-12-31T23:59:59"},
  };
  for (const row& r : rows) EXPECT_EQ(utc_time_text(r.t), r.text) << r.t;
}

}  // namespace
