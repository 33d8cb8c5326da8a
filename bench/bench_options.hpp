#pragma once
// Command-line options of the benchmarks: every value is checked, and --help prints
// the usage. Main thread only.
#include <string>
#include <vector>

struct bench_int_option {
  const char* name;  // "--rounds"
  int* value;
  int min;
};

struct bench_flag_option {
  const char* name;
  bool* value;
};

enum class bench_parse { run, help, error };

// Sets the options named in `argv`. `help` when --help or -h was given (the usage is
// on standard output), `error` when an argument is unknown, lacks its value or the
// value is not a whole number of at least its minimum (the reason and the usage are
// on standard error).
bench_parse parse_bench_options(int argc, char** argv, const std::string& usage,
                                const std::vector<bench_int_option>& ints,
                                const std::vector<bench_flag_option>& flags = {});

// The exit status for a parse that does not run the bench.
inline int bench_parse_status(bench_parse p) { return p == bench_parse::help ? 0 : 2; }
