/*
 * Tests the command-line handling: the parser's table-driven results for the program's options,
 * the rules for defining options, the usage text, splitting a line into arguments, telling options
 * from absolute paths, mapping parsed options to start-up values, and recognizing help requests.
 * The parser is checked through its public fields free_arguments, results and options, and through
 * the number parse() returns. define_program_options supplies the option set that most tests parse
 * against. Error messages are appended to the string the caller passes.
 */
#include "app/command_line.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace pelmo::app {

namespace {

using strings = std::vector<std::string>;
using parse_result = command_line_parser::parse_result;

struct parse_case {
  const char* label;
  strings arguments;
  // 0 when parsed, 1 for an unknown or nameless option, 2 for a missing value, as the cases below
  // show.
  int result;  // the number parse() answers, which callers rely on
  std::string error;
  strings free_arguments;
  // Maps an option to its name followed by its values, for example LOCALAPI to {"LOCALAPI",
  // "bob"}.
  std::map<std::string, strings> results;
};

// An argument that looks like an option is never taken as a value, so "/LOCALAPI /MINIMIZED" fails
// with 2. A repeated option keeps only its last value. Parsing stops at the first error and keeps
// the free arguments seen before it. A "/" argument is a path when it has a second "/" or ends in
// ".torrent" in any case, and "//" is a path.
const parse_case parse_cases[] = {
    {"empty command line", {}, 0, "", {}, {}},
    {"option then torrent path",
     {"/MINIMIZED", "/home/me/my files/a.torrent"},
     0,
     "",
     {"/home/me/my files/a.torrent"},
     {{"MINIMIZED", {"MINIMIZED"}}}},
    {"slash alone", {"/"}, 1, "argument name not supplied with argument indicator\n", {}, {}},
    {"names are case-sensitive", {"/localapi", "bob"}, 1, "localapi:  no such argument\n", {}, {}},
    {"unknown option", {"/HELP"}, 1, "HELP:  no such argument\n", {}, {}},
    {"value missing at the end",
     {"/LOCALAPI"},
     2,
     "LOCALAPI:  requires 1 arguments, but only 0 arguments were supplied\n",
     {},
     {}},
    {"a value never is an option",
     {"/LOCALAPI", "/MINIMIZED"},
     2,
     "LOCALAPI:  requires 1 arguments, but only 0 arguments were supplied\n",
     {},
     {}},
    {"last occurrence wins",
     {"/LOGLEVEL", "debug", "/LOGLEVEL", "warn"},
     0,
     "",
     {},
     {{"LOGLEVEL", {"LOGLEVEL", "warn"}}}},
    {"option with a value among free arguments",
     {"magnet:?xt=urn:btih:00", "/LOCALAPI", "bob", "b.torrent"},
     0,
     "",
     {"magnet:?xt=urn:btih:00", "b.torrent"},
     {{"LOCALAPI", {"LOCALAPI", "bob"}}}},
    {"arguments after an error are not looked at",
     {"a.torrent", "/", "b.torrent", "/MINIMIZED"},
     1,
     "argument name not supplied with argument indicator\n",
     {"a.torrent"},
     {}},
    // Absolute paths begin with "/" too.
    {"path ending in .torrent without a second slash",
     {"/x.torrent", "/Y.TORRENT"},
     0,
     "",
     {"/x.torrent", "/Y.TORRENT"},
     {}},
    {"path with a second slash", {"/home/me/notes"}, 0, "", {"/home/me/notes"}, {}},
    {"double slash is a path", {"//"}, 0, "", {"//"}, {}},
    {"a path is a value like any free argument",
     {"/LOCALAPI", "/home/me/name"},
     0,
     "",
     {},
     {{"LOCALAPI", {"LOCALAPI", "/home/me/name"}}}},
    {"option name that looks like a file without the suffix",
     {"/MINIMIZED.txt"},
     1,
     "MINIMIZED.txt:  no such argument\n",
     {},
     {}},
};

class parse_test : public ::testing::TestWithParam<parse_case> {};

TEST_P(parse_test, gives_free_arguments_results_and_errors) {
  const parse_case& c = GetParam();
  command_line_parser parser;
  define_program_options(parser);
  // The error string starts non-empty to show that parse() appends its message rather than
  // replacing the string.
  std::string error = "earlier\n";
  // Compared as int because the table holds the plain numbers callers rely on.
  EXPECT_EQ(static_cast<int>(parser.parse(c.arguments, error)), c.result);
  EXPECT_EQ(error, "earlier\n" + c.error) << "messages are appended";
  EXPECT_EQ(parser.free_arguments, c.free_arguments);
  EXPECT_EQ(parser.results, c.results);
}

// Makes each label a test name by replacing every non-alphanumeric byte with '_', so "slash alone"
// becomes "slash_alone". Labels must stay distinct after this mapping, since gtest refuses
// duplicate test names.
INSTANTIATE_TEST_SUITE_P(table, parse_test, ::testing::ValuesIn(parse_cases), [](const auto& info) {
  std::string name;
  for (const char* p = info.param.label; *p; ++p) {
    // The cast keeps std::isalnum away from negative char values, which it does not accept.
    name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  }
  return name;
});

TEST(command_line_parser, values_of_an_absent_option_are_empty) {
  command_line_parser parser;
  define_program_options(parser);
  std::string error;
  ASSERT_EQ(parser.parse({"/MINIMIZED", "/LOCALAPI", "bob"}, error), parse_result::parsed);
  EXPECT_EQ(parser.values("MINIMIZED"), strings{"MINIMIZED"});
  EXPECT_EQ(parser.values("LOCALAPI"), (strings{"LOCALAPI", "bob"}));
  // An option that was never given yields an empty list and given() is false, while a given option
  // without values yields just its name.
  EXPECT_TRUE(parser.values("DEVTOOLS").empty());
  EXPECT_FALSE(parser.given("DEVTOOLS"));
}

TEST(command_line_parser, add_option_refuses_bad_and_duplicate_definitions) {
  struct add_case {
    std::string name;
    std::string help;
    int hidden;
    int result;
  };
  // Rules shown: the name and help must be non-empty and hidden must be 0 or 1, otherwise 1. A
  // name already defined gives 2 and leaves the first definition untouched. Names are
  // case-sensitive, so "a" is new.
  const add_case cases[] = {
      {"", "help", 0, 1},  {"A", "", 0, 1},           {"A", "help", 2, 1},  {"A", "help", -1, 1},
      {"A", "help", 0, 0}, {"A", "other help", 1, 2}, {"a", "lower", 1, 0},
  };
  command_line_parser parser;
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(parser.add_option(c.name, c.help, {}, c.hidden)), c.result)
        << "'" << c.name << "' '" << c.help << "' " << c.hidden;
  }
  // Only "A" and "a" were accepted.
  ASSERT_EQ(parser.options.size(), 2u);
  EXPECT_EQ(parser.options[0].help, "help") << "a refused duplicate changes nothing";
  EXPECT_EQ(parser.options[1].name, "a");
}

TEST(command_line_parser, program_options_are_defined_in_order) {
  command_line_parser parser;
  define_program_options(parser);
  strings names;
  for (const auto& option : parser.options) names.push_back(option.name);
  EXPECT_EQ(names,
            (strings{"RUNONSTARTUP", "NO_RUNONSTARTUP", "MINIMIZED", "LOCALAPI", "SHELLASSOC",
                     "LOGLEVEL", "TESTTIMER", "FORCEGAON", "DEVTOOLS", "NO_EMBED"}));
  // Indices follow the order above: 3 is LOCALAPI and 5 is LOGLEVEL.
  EXPECT_EQ(parser.options[3].value_names, strings{"value"});
  EXPECT_EQ(parser.options[5].value_names, strings{"log_level (debug, info, warn, error)"});
}

TEST(command_line_parser, usage_lists_visible_options_with_their_help) {
  command_line_parser parser;
  define_program_options(parser);
  // Without the second argument, usage lists only options not hidden. Of the program's options,
  // only the first three are shown, each in brackets in the synopsis and with its help line below.
  EXPECT_EQ(parser.usage("pelmo"),
            "pelmo:  usage:\n"
            "pelmo [/RUNONSTARTUP] [/NO_RUNONSTARTUP] [/MINIMIZED]\n"
            "\tRUNONSTARTUP:  start pelmo at log-on from now on (the desktop's autostart entry "
            "pelmo.desktop); the web UI opens as on a first run\n"
            "\tNO_RUNONSTARTUP:  no longer start pelmo at log-on (removes that autostart entry); "
            "wins over RUNONSTARTUP\n"
            "\tMINIMIZED:  do not open the web UI in the browser at start\n");
}

TEST(command_line_parser, usage_shows_value_names) {
  command_line_parser parser;
  parser.add_option("OUT", "writes somewhere", {"file", "mode"}, 0);
  // Hidden set to 1, so SECRET is left out of both the synopsis and the help lines.
  parser.add_option("SECRET", "not shown", {"x"}, 1);
  EXPECT_EQ(parser.usage("p"), "p:  usage:\np [/OUT file mode]\n\tOUT:  writes somewhere\n");
}

TEST(split_command_line, cuts_blanks_tabs_and_quotes) {
  struct split_case {
    std::string line;
    strings expected;
  };
  // A quote opens a quoted argument only at the start of one: inside a word it is kept. A closing
  // quote ends the argument even with text right after it. An unclosed quote runs to the end of
  // the line, and an empty pair gives an empty argument.
  const split_case cases[] = {
      {"", {}},
      {" \t  ", {}},
      {"a b\tc", {"a", "b", "c"}},
      {"  lead and trail  ", {"lead", "and", "trail"}},
      {"\"/home/me/my files/a.torrent\" /MINIMIZED", {"/home/me/my files/a.torrent", "/MINIMIZED"}},
      {"/LOCALAPI \"rest of the line", {"/LOCALAPI", "rest of the line"}},
      {"\"\"", {""}},
      {"a\"b c", {"a\"b", "c"}},
      {"\"ab\"cd", {"ab", "cd"}},
      {"x \"\" y", {"x", "", "y"}},
  };
  for (const auto& c : cases) {
    strings out;
    // Returns the size of the whole list after appending, not the number of arguments added.
    EXPECT_EQ(split_command_line(c.line, out), c.expected.size()) << c.line;
    EXPECT_EQ(out, c.expected) << c.line;
  }
}

TEST(split_command_line, appends_and_counts_the_whole_list) {
  strings out{"already"};
  // The count 3 includes the "already" entry that was in the list before the call.
  EXPECT_EQ(split_command_line("one two", out), 3u);
  EXPECT_EQ(out, (strings{"already", "one", "two"}));
}

TEST(is_option_argument, follows_the_path_rule) {
  // An argument is an option when it starts with "/", has no second "/" and does not end in
  // ".torrent" in any letter case. So "/" alone and "/torrent" (no dot) are options, while
  // "/.torrent" is a path.
  const std::pair<const char*, bool> cases[] = {
      {"/MINIMIZED", true},    {"/", true},           {"/x.torrent", false}, {"/x.Torrent", false},
      {"/a/b", false},         {"/LOGLEVEL/", false}, {"MINIMIZED", false},  {"", false},
      {"magnet:?xt=1", false}, {"/torrent", true},    {"/.torrent", false},
  };
  for (const auto& [argument, option] : cases) {
    EXPECT_EQ(is_option_argument(argument), option) << argument;
  }
}

struct startup_case {
  const char* label;
  strings arguments;
  bool ok;
  startup_options expected;
};

// Starts from the default startup_options and applies one change, so each case states only what
// differs from the defaults.
startup_options with(std::function<void(startup_options&)> change) {
  startup_options o;
  change(o);
  return o;
}

TEST(read_startup_options, maps_options_to_start_up_values) {
  // Log levels map debug to 1, info to 2, warn to 3 and error to 4. Given both start-up options,
  // run_on_startup_given is set without autostart, because NO_RUNONSTARTUP wins. NO_EMBED keeps
  // developer tools off. SHELLASSOC changes nothing. TESTTIMER sets a 60000 ms daily interval.
  const startup_case cases[] = {
      {"defaults", {}, true, {}},
      {"log level info", {"/LOGLEVEL", "info"}, true, with([](auto& o) { o.log_level = 2; })},
      {"log level debug", {"/LOGLEVEL", "debug"}, true, with([](auto& o) { o.log_level = 1; })},
      {"log level warn", {"/LOGLEVEL", "warn"}, true, with([](auto& o) { o.log_level = 3; })},
      {"log level error", {"/LOGLEVEL", "error"}, true, with([](auto& o) { o.log_level = 4; })},
      {"both start-up options", {"/RUNONSTARTUP", "/NO_RUNONSTARTUP"}, true, with([](auto& o) {
         o.run_on_startup_given = true;
       })},
      {"run on start-up", {"/RUNONSTARTUP"}, true, with([](auto& o) {
         o.run_on_startup_given = true;
         o.autostart = true;
       })},
      {"not on start-up", {"/NO_RUNONSTARTUP"}, true, with([](auto& o) {
         o.run_on_startup_given = true;
       })},
      {"no embed keeps developer tools off", {"/DEVTOOLS", "/NO_EMBED"}, true, with([](auto& o) {
         o.no_embed = true;
       })},
      {"developer tools", {"/DEVTOOLS"}, true, with([](auto& o) { o.developer_tools = true; })},
      {"minimized", {"/MINIMIZED", "/SHELLASSOC"}, true, with([](auto& o) { o.minimized = true; })},
      {"local api", {"/LOCALAPI", "bob"}, true, with([](auto& o) {
         o.local_api_given = true;
         o.local_api_user = "bob";
       })},
      {"test timer", {"/TESTTIMER"}, true, with([](auto& o) {
         o.daily_timer_interval = std::chrono::milliseconds(60000);
       })},
      {"force analytics", {"/FORCEGAON"}, true, with([](auto& o) { o.force_analytics = true; })},
  };
  for (const auto& c : cases) {
    command_line_parser parser;
    define_program_options(parser);
    std::string error;
    ASSERT_EQ(parser.parse(c.arguments, error), parse_result::parsed) << c.label;
    startup_options got;
    EXPECT_EQ(read_startup_options(parser, got, error), c.ok) << c.label;
    // A valid option set leaves the error string empty.
    EXPECT_EQ(error, "") << c.label;
    const startup_options& e = c.expected;
    EXPECT_EQ(got.no_embed, e.no_embed) << c.label;
    EXPECT_EQ(got.developer_tools, e.developer_tools) << c.label;
    EXPECT_EQ(got.run_on_startup_given, e.run_on_startup_given) << c.label;
    EXPECT_EQ(got.autostart, e.autostart) << c.label;
    EXPECT_EQ(got.minimized, e.minimized) << c.label;
    EXPECT_EQ(got.local_api_given, e.local_api_given) << c.label;
    EXPECT_EQ(got.local_api_user, e.local_api_user) << c.label;
    EXPECT_EQ(got.daily_timer_interval, e.daily_timer_interval) << c.label;
    EXPECT_EQ(got.force_analytics, e.force_analytics) << c.label;
    EXPECT_EQ(got.log_level, e.log_level) << c.label;
  }
}

TEST(read_startup_options, refuses_a_log_level_in_capitals) {
  command_line_parser parser;
  define_program_options(parser);
  std::string error;
  ASSERT_EQ(parser.parse({"/LOGLEVEL", "INFO"}, error), parse_result::parsed);
  startup_options got;
  // Values are case-sensitive, and the message lists the accepted values in alphabetical order.
  EXPECT_FALSE(read_startup_options(parser, got, error));
  EXPECT_EQ(error,
            "LOGLEVEL argument must have one of the following values:  "
            "'debug', 'error', 'info', 'warn'\n");
}

TEST(asks_for_usage, takes_the_usual_help_options_only) {
  const struct {
    strings arguments;
    bool asks;
  } cases[] = {
      {{"--help"}, true},
      {{"-h"}, true},
      {{"/MINIMIZED", "--help"}, true},
      {{}, false},
      {{"/help"}, false},
      {{"--HELP"}, false},
      {{"-help"}, false},
      {{"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"}, false},
  };
  // Only an exact "--help" or "-h", anywhere in the list, asks for usage; "/help", "--HELP" and
  // "-help" do not.
  for (const auto& c : cases) {
    std::string listed;
    // Joins the arguments only for the failure message.
    for (const auto& a : c.arguments) listed += a + " ";
    EXPECT_EQ(asks_for_usage(c.arguments), c.asks) << listed;
  }
}

TEST(command_line_parser, usage_with_hidden_options_lists_every_option) {
  command_line_parser parser;
  parser.add_option("OUT", "writes somewhere", {"file"}, 0);
  parser.add_option("SECRET", "works unlisted", {"x"}, 1);
  // With true as the second argument, hidden options appear in both the synopsis and the help
  // lines.
  EXPECT_EQ(parser.usage("p", true),
            "p:  usage:\np [/OUT file] [/SECRET x]\n\tOUT:  writes somewhere\n"
            "\tSECRET:  works unlisted\n");
}

// "--help" lists every option the program reads and the torrent arguments.
TEST(program_usage, lists_every_option_and_the_torrent_arguments) {
  // program_usage lists all ten options, including those plain usage hides, with their value
  // names. It ends the synopsis with "[torrent ...]" and adds a help line for torrent arguments.
  EXPECT_EQ(
      program_usage("pelmo"),
      "pelmo:  usage:\n"
      "pelmo [/RUNONSTARTUP] [/NO_RUNONSTARTUP] [/MINIMIZED] [/LOCALAPI value] [/SHELLASSOC] "
      "[/LOGLEVEL log_level (debug, info, warn, error)] [/TESTTIMER] [/FORCEGAON] [/DEVTOOLS] "
      "[/NO_EMBED] [torrent ...]\n"
      "\tRUNONSTARTUP:  start pelmo at log-on from now on (the desktop's autostart entry "
      "pelmo.desktop); the web UI opens as on a first run\n"
      "\tNO_RUNONSTARTUP:  no longer start pelmo at log-on (removes that autostart entry); wins "
      "over RUNONSTARTUP\n"
      "\tMINIMIZED:  do not open the web UI in the browser at start\n"
      "\tLOCALAPI:  give the web API's local user this name when it has none yet, then end "
      "without opening anything: exit code 0 when the local user has this name, 1 when "
      "another; for tests\n"
      "\tSHELLASSOC:  no effect: ends the command with which the desktop opens .torrent files "
      "and magnet links in pelmo\n"
      "\tLOGLEVEL:  the least level of the lines written to pelmo.log in the data folder; the "
      "default is error (notifications, where the web UI opens and why its start waits for a "
      "port are written at any level)\n"
      "\tTESTTIMER:  run the daily work (reminders, update check) once a minute; for tests\n"
      "\tFORCEGAON:  send usage reports also when this installation is not among those "
      "sampled\n"
      "\tDEVTOOLS:  no effect: there is no embedded browser view\n"
      "\tNO_EMBED:  no effect: the web UI always opens in the default browser\n"
      "\ttorrent:  a .torrent file (a path, or a file:// or http(s) URL ending in .torrent) or "
      "a magnet link to add; when the program already runs, a single one is handed to it\n");
}

}  // namespace

}  // namespace pelmo::app
