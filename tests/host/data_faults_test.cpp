// What the host does when its data folder fails it: a full disk, and damaged
// files found at start. Nothing the user stored may be lost or overwritten, and
// no request may be answered as done when nothing was written.
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "session/data_paths.hpp"
#include "session/host/web_session.hpp"
#include "tests/support/host_fixture.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/small_volume.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const http_header_list admin = {{"Authorization", "Basic YWRtaW46c2VjcmV0"}};  // admin:secret

std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

bool wait_until(std::chrono::milliseconds timeout, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Builds the host with the user admin:secret and starts its server.
web_session& start_with_admin(host_fixture& f) {
  {
    web_session& host = f.build();
    host.users().set_user("admin", "secret", 0);
    std::error_code ec;
    host.users().save_users(users_conf_path(), ec);
    if (ec) throw std::runtime_error("cannot write users.conf");
  }
  f.reset();
  web_session& host = f.build();
  if (!host.start()) throw std::runtime_error("the server did not start");
  return host;
}

}  // namespace

TEST(DataFaults, FullDiskAnswersErrorsKeepsTheLastGoodStateAndSavesOnceThereIsRoom) {
  PELMO_REQUIRE_MOUNTING();
  small_volume* disk = nullptr;
  host_fixture f([&disk](const std::string& data_dir) {
    auto volume = std::make_shared<small_volume>(data_dir, 8 << 20);
    disk = volume.get();
    return std::shared_ptr<void>(volume);
  });
  web_session& host = start_with_admin(f);
  const int port = host.server().first_port();
  const std::string token = host.users().api_token();
  auto setsetting = [&](const std::string& value) {
    return http_request(port, "GET",
                        "/gui/?token=" + token + "&action=setsetting&s=webui.cookie&v=" + value,
                        admin);
  };
  auto store = [&](const std::string& method, const std::string& body = {}) {
    return http_request(port, method, "/store/color?token=" + token, admin, body);
  };
  const std::string settings = settings_file_path();

  // A good state on disk first.
  ASSERT_EQ(store("PUT", "blue").status, 200);
  const http_response saved = setsetting("cookie-first");
  ASSERT_EQ(saved.status, 200);
  EXPECT_FALSE(nlohmann::json::parse(saved.body).contains("message")) << saved.body;
  const std::string good = read_bytes(settings);
  const std::string good_backup = read_bytes(settings + ".bak");
  ASSERT_TRUE(contains(good, "cookie-first"));
  ASSERT_FALSE(good_backup.empty());

  disk->fill();
  const http_response refused = setsetting("cookie-second");
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(nlohmann::json::parse(refused.body).value("message", ""),
            "settings could not be saved: No space left on device");
  const http_response put = store("PUT", "red");
  EXPECT_EQ(put.status, 500);
  EXPECT_EQ(put.header("Content-Type"), "application/json");
  EXPECT_EQ(put.body, R"({"error":"cannot store the value: database or disk is full"})");
  EXPECT_EQ(store("GET").body, "blue");
  // The store keeps retrying while the disk is full; none of that touches the files.
  EXPECT_EQ(read_bytes(settings), good);
  EXPECT_EQ(read_bytes(settings + ".bak"), good_backup);

  disk->make_room();
  EXPECT_TRUE(wait_until(20s, [&] { return contains(read_bytes(settings), "cookie-second"); }))
      << "the pending change was not written once there was room";
  EXPECT_EQ(read_bytes(settings + ".bak"), good);
  EXPECT_EQ(store("PUT", "red").status, 200);
  EXPECT_EQ(store("GET").body, "red");
}

// Files found damaged at start: the host runs, keeps the damaged file aside and
// says so (in "pelmo.log", or on standard error when that is the damaged file).
TEST(DataFaults, DamagedFilesAtStartAreKeptAsideAndLogged) {
  struct damaged_case {
    const char* name;
    std::function<void(const std::string& data_dir)> damage;
    std::vector<std::pair<std::string, std::string>> kept;  // file name, bytes
    std::string log_line;                                   // in pelmo.log
    std::string said;                                       // on standard error
  };
  const std::string garbage(3000, '#');
  const damaged_case cases[] = {
      {"store.dat not a database",
       [&](const std::string& dir) { write_bytes(dir + "/store.dat", garbage); },
       {{"store.dat.damaged", garbage}},
       "[general-store] [error] Storage db ",
       ""},
      {"settings.dat and its backup unreadable",
       [&](const std::string& dir) {
         write_bytes(dir + "/settings.dat", "garbage");
         write_bytes(dir + "/settings.dat.bak", "d4:from");
       },
       {{"settings.dat.damaged", "garbage"}, {"settings.dat.bak.damaged", "d4:from"}},
       "[settings] [error] Can't read ",
       ""},
      {"pelmo.log is a folder",
       [](const std::string& dir) { fs::create_directories(dir + "/pelmo.log"); },
       {},
       "",
       "running without a log file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_fixture f;
    c.damage(f.data_dir());
    testing::internal::CaptureStderr();
    {
      web_session& host = f.build();
      host.store().put_string("/after", "works");
      EXPECT_EQ(host.store().get_string("/after", ""), "works");
      host.settings().set_str("after", "works");
      f.reset();
    }
    const std::string said = testing::internal::GetCapturedStderr();
    for (const auto& [name, bytes] : c.kept)
      EXPECT_EQ(read_bytes(f.data_dir() + "/" + name), bytes);
    if (!c.log_line.empty()) {
      EXPECT_TRUE(contains(read_bytes(log_file_path()), c.log_line));
    }
    if (!c.said.empty()) {
      EXPECT_TRUE(contains(said, c.said)) << said;
    }
    // What was set while running is on disk for the next start.
    EXPECT_TRUE(contains(read_bytes(settings_file_path()), "5:works"));
  }
}
