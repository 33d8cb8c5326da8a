/*
 * Tests the bridge that carries FFmpeg log calls into an spdlog logger: how levels map, how bytes
 * are sanitized, how messages are formatted with their context prefixes, and how the callback is
 * installed and restored. The fixture installs a trace-level logger that writes into a test sink
 * and removes it after each test. call_bridge builds the va_list the callback expects, so tests
 * can call the callback directly without going through av_log.
 */
#include "media/ffmpeg_log_bridge.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "tests/support/test_log_sink.hpp"

extern "C" {
#include <libavutil/log.h>
}

namespace pelmo::media {

namespace {

// FFmpeg levels map onto spdlog's 0 trace to 6 off: 56 and above give trace, 40 to 55 debug, 32 to
// 39 info, 24 warning, 16 error, 0 and 8 critical, and negatives off; only the low 8 bits count,
// so 280 maps like 24 and 511 like 255.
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

class ffmpeg_bridge_test : public ::testing::Test {
 protected:
  void SetUp() override {
    m_sink = std::make_shared<test_log_sink>();
    auto logger = std::make_shared<spdlog::logger>("ffmpeg", m_sink);
    logger->set_level(spdlog::level::trace);
    set_ffmpeg_logger(logger);
  }
  void TearDown() override { set_ffmpeg_logger(nullptr); }

  std::shared_ptr<test_log_sink> m_sink;
};

// Only one trailing newline is stripped ("two\n\n" keeps one); 1023 characters pass, one more or
// an empty message turns into "Can't log" at off level.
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
    // The message goes in as a "%s" argument, so any % it holds is printed as text and not read as
    // a format.
    call_bridge(nullptr, c.level, "%s", c.message.c_str());
    EXPECT_EQ(m_sink->lines(), std::vector<std::string>{c.expected}) << c.message.substr(0, 40);
  }
}

TEST_F(ffmpeg_bridge_test, formats_arguments) {
  call_bridge(nullptr, AV_LOG_ERROR, "stream %d: %s\n", 3, "bad packet");
  EXPECT_EQ(m_sink->lines(), std::vector<std::string>{"[ffmpeg] [error] stream 3: bad packet"});
}

// Like real FFmpeg contexts, both fakes have the AVClass pointer as their first member, where the
// bridge looks for it.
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
  // The offset points the bridge at the parent field; the lone class sets it to 0, which means no
  // parent.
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
  // A parent is printed before the child only when its pointer and its class are both set; a
  // context without a class gets no prefix at all.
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
  // Pointers are formatted as hex starting with "0x".
  EXPECT_EQ(ptr(&parent).rfind("0x", 0), 0u);
}

// With the logger removed, the callback writes nothing.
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
  // The sink holding exactly one line shows the restore took the bridge off av_log.
  EXPECT_EQ(m_sink->lines(), std::vector<std::string>{"[ffmpeg] [debug] through av_log 7"});
}

}  // namespace

}  // namespace pelmo::media
