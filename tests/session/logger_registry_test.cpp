#include "session/logger_registry.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <spdlog/spdlog.h>

#include "tests/support/temp_folder.hpp"
#include "tests/support/test_log_sink.hpp"

namespace pelmo::session {

namespace fs = std::filesystem;

namespace {

class logger_registry_test : public ::testing::Test {
 protected:
  std::string log_path() const { return (m_folder / "pelmo.log").string(); }

  static std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  loopback::temp_folder m_temp{"pelmo-logs"};
  const fs::path m_folder = m_temp.path();
};

// The length of the "[YYYY-MM-DD HH:MM:SS.mmm] " that starts `line`, or 0.
std::size_t time_stamp_length(const std::string& line) {
  const std::string shape = "[dddd-dd-dd dd:dd:dd.ddd] ";
  if (line.size() < shape.size()) return 0;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return 0;
  }
  return shape.size();
}

TEST_F(logger_registry_test, same_name_gives_same_logger) {
  logger_registry registry(log_path(), 4);
  auto first = registry.get("webui");
  auto second = registry.get("webui");
  EXPECT_EQ(first, second);
  EXPECT_NE(registry.get("stream"), first);

  first->set_level(spdlog::level::debug);
  EXPECT_EQ(second->level(), spdlog::level::debug);
  // Asking again does not reset the level of an existing logger.
  EXPECT_EQ(registry.get("webui")->level(), spdlog::level::debug);
}

// One sink per file: a second writer on the same file (the crash reporter's
// logger) shares the session's, so the lines keep their order.
TEST_F(logger_registry_test, one_sink_per_file) {
  {
    logger_registry registry(log_path(), 2);
    auto shared = shared_log_file_sink((m_folder / "." / "pelmo.log").string());
    EXPECT_EQ(shared, shared_log_file_sink(log_path()));
    spdlog::logger sentry("sentry", shared);
    const auto kavri = registry.get("kavri");
    kavri->info("sentry shutdown begin");
    sentry.info("Shutting down Sentry");
    kavri->info("sentry shutdown complete");
  }
  const std::string text = read_file(log_path());
  const auto begin = text.find("[kavri] [info] sentry shutdown begin");
  const auto own = text.find("[sentry] [info] Shutting down Sentry");
  const auto complete = text.find("[kavri] [info] sentry shutdown complete");
  ASSERT_NE(complete, std::string::npos) << text;
  EXPECT_LT(begin, own);
  EXPECT_LT(own, complete);
}

// A log file that cannot be opened leaves the program running without one.
TEST_F(logger_registry_test, unopenable_file_runs_without_a_file_and_says_so) {
  fs::create_directories(log_path());  // a folder where the file should be
  testing::internal::CaptureStderr();
  logger_registry registry(log_path(), 0);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(registry.has_file());
  EXPECT_NE(said.find("pelmo: cannot open the log file " + log_path()), std::string::npos) << said;
  EXPECT_NE(said.find("running without a log file\n"), std::string::npos) << said;

  auto sink = std::make_shared<test_log_sink>();
  registry.add_sink(sink);
  registry.get("webui")->error("still {}", "logged");
  EXPECT_TRUE(sink->contains("[webui] [error] still logged"));
  EXPECT_TRUE(fs::is_directory(log_path()));
}

TEST_F(logger_registry_test, new_loggers_take_registry_level_and_stay_out_of_spdlog_registry) {
  logger_registry registry(log_path(), 2);
  auto l = registry.get("general-store");
  EXPECT_EQ(l->level(), spdlog::level::info);
  EXPECT_EQ(l->flush_level(), spdlog::level::err);
  EXPECT_EQ(spdlog::get("general-store"), nullptr);
}

TEST_F(logger_registry_test, lines_have_time_name_and_level) {
  {
    logger_registry registry(log_path(), 0);
    auto l = registry.get("webui");
    l->trace("m {}", 0);
    l->debug("m {}", 1);
    l->info("m {}", 2);
    l->warn("m {}", 3);
    l->error("m {}", 4);
    l->critical("m {}", 5);
  }
  const std::string text = read_file(log_path());
  const std::string names[] = {"trace", "debug", "info", "warning", "error", "critical"};
  std::istringstream in(text);
  std::string line;
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(std::getline(in, line)) << text;
    const std::size_t stamp = time_stamp_length(line);
    ASSERT_NE(stamp, 0u) << line;
    EXPECT_EQ(line.substr(stamp), "[webui] [" + names[i] + "] m " + std::to_string(i));
  }
  EXPECT_FALSE(std::getline(in, line));
}

TEST_F(logger_registry_test, error_level_drops_warnings_and_flushes_errors_at_once) {
  logger_registry registry(log_path(), 4);
  auto l = registry.get("lt-error");
  l->info("an info line");
  l->warn("a warning line");
  l->error("an error line");
  // Read while the registry (and its sink) still lives: no explicit flush.
  const std::string text = read_file(log_path());
  EXPECT_EQ(text.find("a warning line"), std::string::npos);
  EXPECT_EQ(text.find("an info line"), std::string::npos);
  EXPECT_NE(text.find("[lt-error] [error] an error line"), std::string::npos) << text;
}

TEST_F(logger_registry_test, log_at_least_writes_its_level_whatever_level_was_chosen) {
  struct row {
    int chosen;
    spdlog::level::level_enum kept;
  };
  // A quieter choice gives way; a more talkative one stays.
  const row rows[] = {
      {4, spdlog::level::info}, {6, spdlog::level::info}, {1, spdlog::level::debug}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.chosen);
    logger_registry registry(log_path(), r.chosen);
    auto l = registry.get("sentry");
    log_at_least(*l, spdlog::level::info);
    EXPECT_EQ(l->level(), r.kept);
    EXPECT_EQ(registry.get("main")->level(), r.chosen) << "only the one logger changes";
  }
}

// While the program runs, every written line reaches the file a moment later,
// not at the next error or at the end: at the default level the notifications'
// lines, at debug the debug lines.
TEST_F(logger_registry_test, lines_reach_the_file_while_the_registry_lives) {
  struct row {
    int chosen;
    const char* logger;
    spdlog::level::level_enum level;
  };
  const row rows[] = {{4, "system_notifier", spdlog::level::info},
                      {1, "webui", spdlog::level::debug}};
  int n = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.logger);
    logger_registry registry(log_path(), r.chosen);
    const auto l = registry.get(r.logger);
    log_at_least(*l, r.level);
    const std::string line = "a line while running " + std::to_string(++n);
    l->log(r.level, "{}", line);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (read_file(log_path()).find(line) == std::string::npos &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(read_file(log_path()).find(line), std::string::npos)
        << "the line did not reach the file";
  }
}

TEST_F(logger_registry_test, existing_file_is_appended_not_rotated) {
  {
    std::ofstream out(log_path());
    out << "earlier run\n";
  }
  {
    logger_registry registry(log_path(), 4);
    registry.get("web_session")->error("this run");
  }
  const std::string text = read_file(log_path());
  EXPECT_EQ(text.rfind("earlier run\n", 0), 0u);
  EXPECT_NE(text.find("this run"), std::string::npos);
  EXPECT_FALSE(fs::exists(m_folder / "pelmo.1.log"));
}

// A run killed in the middle of a line left it without its end, and a power cut
// zeros where the lines not yet on the disk were: this run's first line starts on
// a line of its own after the last line kept, and a whole last line gets no empty
// one after it.
TEST_F(logger_registry_test, first_line_starts_on_a_line_of_its_own) {
  using namespace std::string_literals;
  const struct {
    std::string earlier;
    std::string kept;  // what comes before this run's first line
  } cases[] = {
      {"whole line\n", "whole line\n"},
      {"whole line\ntorn li", "whole line\ntorn li\n"},
      {"", ""},
      {"whole line\n"s + std::string(2837, '\0'), "whole line\n"},
      {"whole line\ntorn li"s + std::string(3, '\0'), "whole line\ntorn li\n"},
      // Zeros across more than one read of the file's end.
      {"whole line\n"s + std::string(200 * 1024, '\0'), "whole line\n"},
      {std::string(5000, '\0'), ""},
      // Only the zeros at its end go.
      {"a\0b\n"s + std::string(10, '\0'), "a\0b\n"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.earlier.substr(0, 40)) + " of " +
                 std::to_string(c.earlier.size()) + " bytes");
    fs::remove(log_path());
    {
      std::ofstream out(log_path(), std::ios::binary);
      out << c.earlier;
    }
    {
      logger_registry registry(log_path(), 4);
      registry.get("web_session")->error("this run");
    }
    const std::string text = read_file(log_path());
    ASSERT_EQ(text.compare(0, c.kept.size(), c.kept), 0) << text;
    const std::string first = text.substr(c.kept.size());
    EXPECT_EQ(first.find('\0'), std::string::npos);
    EXPECT_NE(time_stamp_length(first), 0u) << text;
    EXPECT_NE(first.find("this run"), std::string::npos);
  }
}

TEST_F(logger_registry_test, rotates_at_five_mib_and_keeps_three_files) {
  {
    logger_registry registry(log_path(), 2);
    auto l = registry.get("stats-gen");
    const std::string filler(1000, 'x');
    // A bit more than four files' worth, so the oldest must have been dropped.
    const std::size_t lines = 4 * logger_registry::max_file_size / filler.size() + 500;
    for (std::size_t i = 0; i < lines; ++i) l->info("{} {}", i, filler);
  }
  EXPECT_TRUE(fs::exists(m_folder / "pelmo.log"));
  EXPECT_TRUE(fs::exists(m_folder / "pelmo.1.log"));
  EXPECT_TRUE(fs::exists(m_folder / "pelmo.2.log"));
  EXPECT_FALSE(fs::exists(m_folder / "pelmo.3.log"));
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(m_folder)) {
    ++files;
    EXPECT_LE(fs::file_size(entry.path()), logger_registry::max_file_size) << entry.path();
  }
  EXPECT_EQ(files, 3u);
  EXPECT_GT(fs::file_size(m_folder / "pelmo.1.log"), logger_registry::max_file_size - 2000);
}

TEST_F(logger_registry_test, added_sink_reaches_existing_and_new_loggers) {
  logger_registry registry(log_path(), 2);
  auto before = registry.get("remote");
  auto sink = std::make_shared<test_log_sink>();
  registry.add_sink(sink);
  auto after = registry.get("stream");
  before->info("from {}", "before");
  after->warn("from {}", "after");
  EXPECT_EQ(sink->lines(), (std::vector<std::string>{"[remote] [info] from before",
                                                     "[stream] [warning] from after"}));
}

TEST_F(logger_registry_test, settings_logger_writes_at_debug_level) {
  logger_registry registry(log_path(), 1);
  auto sink = std::make_shared<test_log_sink>();
  registry.add_sink(sink);
  settings_logger adapter(registry.get("settings"));
  adapter.log("operation status: {} Waiting");
  EXPECT_EQ(sink->lines(),
            std::vector<std::string>{"[settings] [debug] operation status: {} Waiting"});

  settings_logger empty(nullptr);
  empty.log("dropped");
  EXPECT_EQ(sink->lines().size(), 1u);
}

}  // namespace

}  // namespace pelmo::session
