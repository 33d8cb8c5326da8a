/*
 * Tests for the install question: where its answer comes from, and how it is shut down. A fake
 * zenity script placed first on PATH stands in for the desktop dialog, and its exit code or
 * behaviour drives each case. With no display, the stored setting answers. With a display, the
 * dialog answers, falling back to the setting when the dialog itself fails. The second test shows
 * that joining the background jobs ends an open question without calling back.
 */
#include "update/install_prompt.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "tests/support/eventually.hpp"
#include "tests/support/memory_settings.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_folder.hpp"

namespace pelmo::update {

namespace {

using namespace std::chrono_literals;
using loopback::temp_folder;

// A "zenity" on PATH that runs `body`.
void fake_zenity(const temp_folder& folder, const std::string& body) {
  const std::string path = folder.file("zenity");
  // The fake zenity is a shell script, so it must be made executable before the prompt can run it.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
}

install_answer answer_of(install_prompt& prompt) {
  std::promise<install_answer> answer;
  prompt("Install?", "Pelmora", [&answer](install_answer a) { answer.set_value(a); });
  auto got = answer.get_future();
  // The question runs on a background job, so the answer arrives through a promise and is awaited
  // for at most 30 s.
  EXPECT_EQ(got.wait_for(30s), std::future_status::ready);
  return got.get();
}

TEST(InstallPrompt, AnswersFromTheSettingOrTheDesktop) {
  temp_folder folder;
  scoped_env path("PATH", folder.path().c_str());
  // Clearing WAYLAND_DISPLAY leaves DISPLAY alone to decide whether the desktop is asked.
  scoped_env wayland("WAYLAND_DISPLAY", nullptr);
  loopback::memory_settings settings;
  pelmo::session::background_jobs jobs(nullptr);
  install_prompt prompt = make_install_prompt(&settings, jobs);
  {
    scoped_env display("DISPLAY", nullptr);
    // With no display, a missing setting or "maybe" gives no. Only "yes" gives yes.
    EXPECT_EQ(answer_of(prompt), install_answer::no);
    settings.strs["update_install_answer"] = "maybe";
    EXPECT_EQ(answer_of(prompt), install_answer::no);
    settings.strs["update_install_answer"] = "yes";
    EXPECT_EQ(answer_of(prompt), install_answer::yes);
  }
  scoped_env display("DISPLAY", ":97");
  fake_zenity(folder, "exit 1");
  // With a display, zenity's exit 1 answers no, even though the setting says yes.
  EXPECT_EQ(answer_of(prompt), install_answer::no);
  // A question that fails to ask keeps the setting's answer.
  fake_zenity(folder, "exit 5");
  EXPECT_EQ(answer_of(prompt), install_answer::yes);
}

// Shutting down never waits for the user, and nobody hears of the closed question.
TEST(InstallPrompt, AnOpenQuestionIsClosedWhenTheRunnerJoins) {
  temp_folder folder;
  scoped_env path("PATH", folder.path().c_str());
  scoped_env display("DISPLAY", ":97");
  const std::string asked = folder.file("asked");
  // The script marks that it was started and then blocks for 600 s, so the question is still open
  // when the jobs are joined.
  fake_zenity(folder, "echo > " + asked + "\nexec /bin/sleep 600");
  loopback::memory_settings settings;
  pelmo::session::background_jobs jobs(nullptr);
  std::atomic<bool> answered{false};
  make_install_prompt(&settings, jobs)("Install?", "Pelmora",
                                       [&answered](install_answer) { answered = true; });
  ASSERT_TRUE(loopback::eventually([&asked] { return std::filesystem::exists(asked); }, 30s));
  // join returns while the dialog is still open, and the callback is never run.
  jobs.join();
  EXPECT_FALSE(answered.load());
}

}  // namespace

}  // namespace pelmo::update
