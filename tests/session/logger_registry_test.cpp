#include "session/logger_registry.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "tests/support/temp_folder.hpp"
#include "tests/support/test_log_sink.hpp"

extern "C" {
#include <libavutil/log.h>
}

namespace fs = std::filesystem;

namespace {

class logger_registry_test : public ::testing::Test {
 protected:
  void TearDown() override { set_ffmpeg_logger(nullptr); }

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
    const std::regex expected(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] \[webui\] \[)" +
                              names[i] + R"(\] m )" + std::to_string(i) + "$");
    EXPECT_TRUE(std::regex_match(line, expected)) << line;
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

TEST(ffmpeg_level_table, maps_levels) {
  struct level_case {
    int ffmpeg_level;
    int log_level;
  };
  const level_case cases[] = {
      {100, 0}, {56, 0}, {55, 1}, {48, 1}, {40, 1},  {39, 2},       {32, 2},  {24, 3}, {16, 4},
      {8, 5},   {0, 5},  {-1, 6}, {-8, 6}, {-16, 6}, {256 + 24, 3}, {511, 0},  // low 8 bits: 255
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ffmpeg_level_to_log_level(c.ffmpeg_level), c.log_level) << c.ffmpeg_level;
  }
}

TEST(sanitize_log_text, replaces_bytes_outside_text_ranges) {
  struct text_case {
    std::string input;
    std::string expected;
  };
  const text_case cases[] = {
      {"plain text 123", "plain text 123"},
      {"\t\n\v\f\r", "\t\n\v\f\r"},
      {"\x01\x08\x0e\x1f", "????"},
      {" ~\x7f", " ~\x7f"},
      {"caf\xC3\xA9", "caf??"},
      {"\x80\xff", "??"},
  };
  for (const auto& c : cases) {
    std::string text = c.input;
    sanitize_log_text(text.data());
    EXPECT_EQ(text, c.expected) << c.input;
  }
}

// FFmpeg's callback takes a va_list; this builds one.
void call_bridge(void* context, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  ffmpeg_log_callback(context, level, format, args);
  va_end(args);
}

class ffmpeg_bridge_test : public logger_registry_test {
 protected:
  void SetUp() override {
    logger_registry_test::SetUp();
    m_registry = std::make_unique<logger_registry>(log_path(), 0);
    m_sink = std::make_shared<test_log_sink>();
    m_registry->add_sink(m_sink);
    set_ffmpeg_logger(m_registry->get("ffmpeg"));
  }

  std::unique_ptr<logger_registry> m_registry;
  std::shared_ptr<test_log_sink> m_sink;
};

TEST_F(ffmpeg_bridge_test, messages_without_context) {
  struct message_case {
    int level;
    std::string message;
    std::string expected;
  };
  const std::string longest(1023, 'a');
  const message_case cases[] = {
      {24, "abc\n", "[ffmpeg] [warning] abc"},
      {16, "two\n\n", "[ffmpeg] [error] two\n"},
      {32, "caf\xC3\xA9 ok", "[ffmpeg] [info] caf?? ok"},
      {100, "very verbose", "[ffmpeg] [trace] very verbose"},
      {-16, "quiet", "[ffmpeg] [off] quiet"},
      {40, longest, "[ffmpeg] [debug] " + longest},
      {40, longest + "a", "[ffmpeg] [off] Can't log"},
      {16, "", "[ffmpeg] [off] Can't log"},
  };
  for (const auto& c : cases) {
    m_sink->clear();
    call_bridge(nullptr, c.level, "%s", c.message.c_str());
    EXPECT_EQ(m_sink->lines(), std::vector<std::string>{c.expected}) << c.message.substr(0, 40);
  }
}

TEST_F(ffmpeg_bridge_test, formats_arguments) {
  call_bridge(nullptr, AV_LOG_ERROR, "stream %d: %s\n", 3, "bad packet");
  EXPECT_EQ(m_sink->lines(), std::vector<std::string>{"[ffmpeg] [error] stream 3: bad packet"});
}

struct fake_parent {
  const AVClass* cls;
};
struct fake_context {
  const AVClass* cls;
  void* parent;
};

const char* parent_name(void*) { return "mov,mp4"; }
const char* child_name(void*) { return "aac"; }

TEST_F(ffmpeg_bridge_test, context_and_parent_names_with_addresses) {
  AVClass parent_class{};
  parent_class.class_name = "AVFormatContext";
  parent_class.item_name = parent_name;
  AVClass child_class{};
  child_class.class_name = "AVCodecContext";
  child_class.item_name = child_name;
  child_class.parent_log_context_offset = offsetof(fake_context, parent);
  AVClass lone_class = child_class;
  lone_class.parent_log_context_offset = 0;

  fake_parent parent{&parent_class};
  fake_context with_parent{&child_class, &parent};
  fake_context parent_missing{&child_class, nullptr};
  fake_context lone{&lone_class, &parent};
  fake_parent parent_without_class{nullptr};
  fake_context parent_classless{&child_class, &parent_without_class};
  fake_context classless{nullptr, nullptr};

  const auto ptr = [](const void* p) { return fmt::format("{}", fmt::ptr(p)); };
  struct context_case {
    void* context;
    std::string expected;
  };
  const context_case cases[] = {
      {&with_parent,
       "[ffmpeg] [warning] [mov,mp4 @ " + ptr(&parent) + "] [aac @ " + ptr(&with_parent) + "] msg"},
      {&parent_missing, "[ffmpeg] [warning] [aac @ " + ptr(&parent_missing) + "] msg"},
      {&lone, "[ffmpeg] [warning] [aac @ " + ptr(&lone) + "] msg"},
      {&parent_classless, "[ffmpeg] [warning] [aac @ " + ptr(&parent_classless) + "] msg"},
      {&classless, "[ffmpeg] [warning] msg"},
  };
  for (const auto& c : cases) {
    m_sink->clear();
    call_bridge(c.context, AV_LOG_WARNING, "msg\n");
    EXPECT_EQ(m_sink->lines(), std::vector<std::string>{c.expected});
  }
  EXPECT_EQ(ptr(&parent).rfind("0x", 0), 0u);
}

TEST_F(ffmpeg_bridge_test, nothing_is_written_without_a_logger) {
  set_ffmpeg_logger(nullptr);
  call_bridge(nullptr, AV_LOG_ERROR, "lost\n");
  EXPECT_TRUE(m_sink->lines().empty());
}

TEST_F(ffmpeg_bridge_test, installed_callback_receives_av_log_until_restored) {
  install_ffmpeg_log_callback();
  av_log(nullptr, AV_LOG_DEBUG, "through av_log %d\n", 7);
  restore_ffmpeg_log_callback();
  // The default callback drops debug lines at FFmpeg's default level.
  av_log(nullptr, AV_LOG_DEBUG, "after restore\n");
  EXPECT_EQ(m_sink->lines(), std::vector<std::string>{"[ffmpeg] [debug] through av_log 7"});
}

}  // namespace
