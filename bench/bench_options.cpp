/*
 * Parses benchmark arguments left to right against two option tables and writes each match through
 * the pointer that table holds. An integer option consumes the next argument, which whole_number
 * checks. Every failure is thrown as invalid_argument, caught once in parse_bench_options and
 * printed with the usage.
 */
#include "bench/bench_options.hpp"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace {

int whole_number(const char* name, const char* text, int min) {
  int v = 0;
  const char* end = text + std::strlen(text);
  // from_chars must consume the whole text: "12x" stops before end, "" leaves ptr at text, and an
  // out-of-range value sets errc::result_out_of_range.
  const auto [ptr, ec] = std::from_chars(text, end, v);
  if (ec != std::errc() || ptr != end || ptr == text)
    throw std::invalid_argument(std::string(name) + " takes a whole number, not \"" + text + "\"");
  if (v < min)
    throw std::invalid_argument(std::string(name) + " must be at least " + std::to_string(min));
  return v;
}

}  // namespace

bench_parse parse_bench_options(int argc, char** argv, const std::string& usage,
                                const std::vector<bench_int_option>& ints,
                                const std::vector<bench_flag_option>& flags) {
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--help" || arg == "-h") {
        std::printf("%s\n", usage.c_str());
        return bench_parse::help;
      }
      bool known = false;
      for (const bench_int_option& o : ints) {
        if (arg != o.name) continue;
        if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
        *o.value = whole_number(o.name, argv[++i], o.min);
        known = true;
        break;
      }
      for (const bench_flag_option& o : flags) {
        // A name already matched as an integer option is skipped here, and only the first matching
        // flag is set.
        if (known || arg != o.name) continue;
        *o.value = true;
        known = true;
      }
      if (!known) throw std::invalid_argument("unknown argument " + arg);
    }
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "%s\n%s\n", e.what(), usage.c_str());
    return bench_parse::error;
  }
  return bench_parse::run;
}
