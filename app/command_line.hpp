#pragma once
// The program's command line: options written with a leading slash ("/MINIMIZED",
// "/LOGLEVEL debug") and free arguments (torrent files, magnet links). Texts are
// UTF-8 as the system hands them over. Absolute paths also begin with "/": an
// argument that begins with "/" and ends with ".torrent", or holds a second "/",
// is a free argument, never an option.
//
// The parser is filled and run once by the program entry on the main thread and
// only read afterwards; it does nothing about the meaning of the options.
#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace pelmo::app {

struct command_line_option {
  std::string name;  // compared exactly, case-sensitive
  std::string help;
  std::vector<std::string> value_names;  // their count is the exact number of values
  int hidden = 0;                        // 1: left out of the usage text
};

class command_line_parser {
 public:
  enum class add_result : int {
    added = 0,
    bad_definition = 1,  // empty name or help, or hidden neither 0 nor 1
    name_exists = 2,
  };
  enum class parse_result : int {
    parsed = 0,
    unknown_option = 1,  // or a slash without a name
    too_few_values = 2,
  };

  add_result add_option(const std::string& name, const std::string& help,
                        std::vector<std::string> value_names, int hidden);
  // On failure a message is appended to `error` and later arguments are not looked at.
  parse_result parse(const std::vector<std::string>& arguments, std::string& error);

  // [name, values...] of the last occurrence; empty when the option was not given.
  std::vector<std::string> values(const std::string& name) const;
  bool given(const std::string& name) const { return results.count(name) != 0; }
  // The usage text of the options that are not hidden, or of every option.
  std::string usage(const std::string& program_name, bool include_hidden = false) const;

  std::vector<command_line_option> options;
  std::vector<std::string> free_arguments;
  std::map<std::string, std::vector<std::string>> results;

 private:
  const command_line_option* find(const std::string& name) const;
};

// Cuts a command line written as one text into arguments: blanks and tabs
// separate, a double quote opens an argument that runs to the next double quote
// (dropped), there is no escape character. Appends to `out`; returns out.size().
std::size_t split_command_line(const std::string& command_line, std::vector<std::string>& out);

// True when the argument names an option rather than a free argument (see above).
bool is_option_argument(const std::string& argument);

// Defines the program's ten options, in their order.
void define_program_options(command_line_parser& parser);

// Whether the user asks for the usage the way programs on this system are asked:
// "--help" or "-h" among the arguments. Such a start prints it and starts nothing.
bool asks_for_usage(const std::vector<std::string>& arguments);
// What "--help" prints: every option, the hidden ones too, and the torrent
// arguments. A command line the program cannot read is answered with the parser's
// usage alone (the options that are not hidden).
std::string program_usage(const std::string& program_name);

// What the program entry takes from its options.
struct startup_options {
  bool no_embed = false;
  bool developer_tools = false;  // only without "NO_EMBED"
  bool run_on_startup_given = false;
  bool autostart = false;  // "NO_RUNONSTARTUP" wins over "RUNONSTARTUP"
  bool minimized = false;
  bool local_api_given = false;
  std::string local_api_user;
  std::chrono::milliseconds daily_timer_interval{86400000};
  bool force_analytics = false;
  int log_level = 4;  // 1 debug, 2 info, 3 warn, 4 error
};

// Reads the options of a parsed command line. False (with the message appended
// to `error`) when the "LOGLEVEL" value is none of the level names.
bool read_startup_options(const command_line_parser& parser, startup_options& out,
                          std::string& error);

}  // namespace pelmo::app
