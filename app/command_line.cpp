/*
 * Parses the slash-style command line in three steps: options are defined with help text and value
 * names, parse sorts each argument into a free argument or an option with its values, and the
 * results map is then read through values and given. define_program_options fixes the program's
 * option set, and program_usage and read_startup_options both build on it. split_command_line
 * turns one command-line text into the argument list that parse expects.
 */
#include "app/command_line.hpp"

#include <utility>

#include "session/ascii.hpp"

namespace pelmo::app {

namespace {

// Maps a LOGLEVEL value to the number stored in startup_options::log_level.
struct log_level_name {
  const char* name;
  int level;
};
// Order matters: the error message lists the names in this order.
constexpr log_level_name log_level_names[] = {{"debug", 1}, {"error", 4}, {"info", 2}, {"warn", 3}};

}  // namespace

// "/home/u/a.torrent" is a free argument for two reasons: it ends in ".torrent" (in any case) and
// it holds a second slash. "/MINIMIZED" passes all three checks and is an option. A lone "/" is an
// option argument too, and parse then rejects its empty name.
bool is_option_argument(const std::string& argument) {
  if (argument.empty() || argument[0] != '/') return false;
  if (pelmo::session::ends_with_nocase(argument, ".torrent")) return false;
  return argument.find('/', 1) == std::string::npos;
}

command_line_parser::add_result command_line_parser::add_option(
    const std::string& name, const std::string& help, std::vector<std::string> value_names,
    int hidden) {
  // A rejected definition leaves options unchanged. Duplicates are found by exact, case-sensitive
  // name, so "minimized" and "MINIMIZED" can both be added.
  if (name.empty() || help.empty() || (hidden != 0 && hidden != 1))
    return add_result::bad_definition;
  if (find(name) != nullptr) return add_result::name_exists;
  options.push_back({name, help, std::move(value_names), hidden});
  return add_result::added;
}

const command_line_option* command_line_parser::find(const std::string& name) const {
  for (const auto& option : options) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

command_line_parser::parse_result command_line_parser::parse(
    const std::vector<std::string>& arguments, std::string& error) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (!is_option_argument(argument)) {
      free_arguments.push_back(argument);
      continue;
    }
    const std::string name = argument.substr(1);
    if (name.empty()) {
      error += "argument name not supplied with argument indicator\n";
      return parse_result::unknown_option;
    }
    const command_line_option* option = find(name);
    if (option == nullptr) {
      error += name + ":  no such argument\n";
      return parse_result::unknown_option;
    }
    const std::size_t wanted = option->value_names.size();
    std::vector<std::string> found{name};
    std::size_t next = i + 1;
    // Values stop at the next option argument, so "/LOGLEVEL /MINIMIZED" takes no value and fails.
    // Free arguments beyond the wanted count are left for the outer loop as free arguments.
    while (found.size() - 1 < wanted && next < arguments.size() &&
           !is_option_argument(arguments[next])) {
      found.push_back(arguments[next++]);
    }
    const std::size_t taken = found.size() - 1;
    if (taken < wanted) {
      error += name + ":  requires " + std::to_string(wanted) + " arguments, but only " +
               std::to_string(taken) + " arguments were supplied\n";
      return parse_result::too_few_values;
    }
    // A repeated option overwrites its earlier entry, so the last occurrence wins. found holds the
    // name first and then the values.
    results[name] = std::move(found);
    // Skips the values just consumed, so the loop resumes at the argument after them.
    i += taken;
  }
  return parse_result::parsed;
}

std::vector<std::string> command_line_parser::values(const std::string& name) const {
  const auto it = results.find(name);
  // Returns a copy, so the caller may keep it after the parser is gone.
  return it == results.end() ? std::vector<std::string>{} : it->second;
}

// One synopsis line with each option in brackets followed by its value names, then one
// tab-indented line per option. For example, LOGLEVEL appears as " [/LOGLEVEL log_level (debug,
// info, warn, error)]".
std::string command_line_parser::usage(const std::string& program_name, bool include_hidden) const {
  std::string text = program_name + ":  usage:\n" + program_name;
  for (const auto& option : options) {
    if (option.hidden && !include_hidden) continue;
    text += " [/" + option.name;
    for (const auto& value_name : option.value_names) text += " " + value_name;
    text += "]";
  }
  text += "\n";
  for (const auto& option : options) {
    if (option.hidden && !include_hidden) continue;
    text += "\t" + option.name + ":  " + option.help + "\n";
  }
  return text;
}

// Example: `a "b c"  d` gives "a", "b c" and "d". A quote only opens an argument at its start, so
// `x"y` stays one argument. `"a"b` gives "a" and then "b". `""` gives an empty argument, and an
// unclosed quote runs to the end.
std::size_t split_command_line(const std::string& command_line, std::vector<std::string>& out) {
  const std::string text = command_line;
  std::size_t pos = 0;
  for (;;) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    if (pos >= text.size()) return out.size();
    if (text[pos] == '"') {
      const std::size_t close = text.find('"', pos + 1);
      if (close == std::string::npos) {
        out.push_back(text.substr(pos + 1));
        return out.size();
      }
      out.push_back(text.substr(pos + 1, close - pos - 1));
      pos = close + 1;
      continue;
    }
    const std::size_t end = text.find_first_of(" \t", pos);
    if (end == std::string::npos) {
      out.push_back(text.substr(pos));
      return out.size();
    }
    out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
}

// What each option does on this system; the names are those other programs
// (the autostart entry, the file and magnet associations, older scripts) pass.
void define_program_options(command_line_parser& parser) {
  parser.add_option("RUNONSTARTUP",
                    "start pelmo at log-on from now on (the desktop's autostart entry "
                    "pelmo.desktop); the web UI opens as on a first run",
                    {}, 0);
  parser.add_option("NO_RUNONSTARTUP",
                    "no longer start pelmo at log-on (removes that autostart entry); wins over "
                    "RUNONSTARTUP",
                    {}, 0);
  parser.add_option("MINIMIZED", "do not open the web UI in the browser at start", {}, 0);
  parser.add_option("LOCALAPI",
                    "give the web API's local user this name when it has none yet, then end "
                    "without opening anything: exit code 0 when the local user has this name, "
                    "1 when another; for tests",
                    {"value"}, 1);
  parser.add_option("SHELLASSOC",
                    "no effect: ends the command with which the desktop opens .torrent files and "
                    "magnet links in pelmo",
                    {}, 1);
  parser.add_option("LOGLEVEL",
                    "the least level of the lines written to pelmo.log in the data folder; the "
                    "default is error (notifications, where the web UI opens and why its start "
                    "waits for a port are written at any level)",
                    {"log_level (debug, info, warn, error)"}, 1);
  parser.add_option("TESTTIMER",
                    "run the daily work (reminders, update check) once a minute; for tests", {}, 1);
  parser.add_option("FORCEGAON",
                    "send usage reports also when this installation is not among those sampled", {},
                    1);
  parser.add_option("DEVTOOLS", "no effect: there is no embedded browser view", {}, 1);
  parser.add_option("NO_EMBED", "no effect: the web UI always opens in the default browser", {}, 1);
}

bool asks_for_usage(const std::vector<std::string>& arguments) {
  for (const std::string& argument : arguments)
    if (argument == "--help" || argument == "-h") return true;
  return false;
}

std::string program_usage(const std::string& program_name) {
  command_line_parser parser;
  define_program_options(parser);
  std::string text = parser.usage(program_name, true);
  // The torrents to add close the synopsis line and the list.
  const std::size_t synopsis_end = text.find('\n', text.find('\n') + 1);
  text.insert(synopsis_end, " [torrent ...]");
  text +=
      "\ttorrent:  a .torrent file (a path, or a file:// or http(s) URL ending in .torrent) or "
      "a magnet link to add; when the program already runs, a single one is handed to it\n";
  return text;
}

bool read_startup_options(const command_line_parser& parser, startup_options& out,
                          std::string& error) {
  out.no_embed = parser.given("NO_EMBED");
  // Set only when NO_EMBED is absent.
  out.developer_tools = !out.no_embed && parser.given("DEVTOOLS");
  const bool on = parser.given("RUNONSTARTUP");
  const bool off = parser.given("NO_RUNONSTARTUP");
  out.run_on_startup_given = on || off;
  out.autostart = on && !off;
  out.minimized = parser.given("MINIMIZED");
  const auto local_api = parser.values("LOCALAPI");
  // values gives [name, value]. parse only records LOCALAPI with its one required value, so size
  // above 1 means the option was given.
  out.local_api_given = local_api.size() > 1;
  if (out.local_api_given) out.local_api_user = local_api[1];
  // One minute in place of the default 86400000 ms, which is one day.
  if (parser.given("TESTTIMER")) out.daily_timer_interval = std::chrono::milliseconds(60000);
  out.force_analytics = parser.given("FORCEGAON");

  const auto level = parser.values("LOGLEVEL");
  // Level names compare exactly, so "DEBUG" is refused with a message listing 'debug', 'error',
  // 'info', 'warn'. Fields filled above stay set in out even when false is returned.
  if (level.size() > 1) {
    for (const auto& entry : log_level_names) {
      if (level[1] == entry.name) {
        out.log_level = entry.level;
        return true;
      }
    }
    error += "LOGLEVEL argument must have one of the following values:  ";
    bool first = true;
    for (const auto& entry : log_level_names) {
      if (!first) error += ", ";
      error += std::string("'") + entry.name + "'";
      first = false;
    }
    error += "\n";
    return false;
  }
  return true;
}

}  // namespace pelmo::app
