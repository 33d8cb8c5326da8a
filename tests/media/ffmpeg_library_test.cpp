/*
 * Tests when the FFmpeg libraries get loaded and how a failed load is reported. Each test runs its
 * body in a child process started from scratch, so nothing in it has touched FFmpeg beforehand.
 * The first test checks that installing the log callback loads nothing, that the first av_log call
 * loads the libraries and sends its line through the logger, and that an explicit load afterwards
 * succeeds. The second puts a file that is not a library on the loader path and expects both load
 * attempts to fail with the same error, which names that file.
 */
#include "media/ffmpeg_library.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "media/ffmpeg_log_bridge.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/test_log_sink.hpp"

extern "C" {
#include <libavutil/log.h>
#include <libavutil/version.h>
}

namespace pelmo::media {

namespace {

// Reads the process's memory map and returns true once any mapped path contains "/libavformat.so".
bool libavformat_mapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("/libavformat.so") != std::string::npos) return true;
  }
  return false;
}

// In a fresh process, where nothing has called FFmpeg yet.
TEST(ffmpeg_library, loads_at_the_first_call_with_the_log_callback_installed_before) {
  // The threadsafe style starts the test binary again for the child, so the child does not inherit
  // libraries this process has already loaded.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto sink = std::make_shared<test_log_sink>();
        auto logger = std::make_shared<spdlog::logger>("ffmpeg", sink);
        logger->set_level(spdlog::level::trace);
        set_ffmpeg_logger(logger);
        install_ffmpeg_log_callback();
        if (ffmpeg_libraries_loaded() || libavformat_mapped()) std::_Exit(1);
        av_log(nullptr, AV_LOG_ERROR, "first call %d\n", 1);
        if (!ffmpeg_libraries_loaded() || !libavformat_mapped()) std::_Exit(2);
        if (sink->lines() != std::vector<std::string>{"[ffmpeg] [error] first call 1"})
          std::_Exit(3);
        std::string error;
        if (!load_ffmpeg_libraries(&error) || !error.empty()) std::_Exit(4);
        set_ffmpeg_logger(nullptr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A library that is there but cannot be loaded: the load says which, every time.
TEST(ffmpeg_library, a_library_that_cannot_be_loaded_is_reported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const loopback::temp_folder folder;
  // The name is built from the libavutil major version the headers give, so it carries the same
  // versioned suffix the load looks for.
  const std::string broken = "libavutil.so." + std::to_string(LIBAVUTIL_VERSION_MAJOR);
  std::ofstream(folder.file(broken)) << "not a library";
  // The loader reads the path at the start of a process: the load runs in a fresh one.
  scoped_env env("LD_LIBRARY_PATH", folder.path().c_str());
  EXPECT_EXIT(
      {
        std::string error;
        const bool loaded = load_ffmpeg_libraries(&error);
        std::string again;
        const bool loaded_again = load_ffmpeg_libraries(&again);
        const bool reported = error.find(broken) != std::string::npos && again == error;
        const bool refused = !loaded && !loaded_again && !ffmpeg_libraries_loaded();
        std::_Exit(refused && reported ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

}  // namespace pelmo::media
