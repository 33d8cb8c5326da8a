/*
 * Checks load_channel_attribution_from against package_state.dat files written into a fresh
 * temporary folder. Each table row gives the file text, the expected error reason and the expected
 * channel source, and a record counts as valid exactly when its reason is empty. File bodies are
 * base64 of JSON, mostly machine_state() with one field changed or removed. Further tests cover
 * the run id read from installer_run_id.dat, how channel ids map to reported ones, and the
 * first-launch report.
 */
#include "telemetry/channel_attribution.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "session/web_text.hpp"
#include "tests/support/temp_folder.hpp"

namespace pelmo::telemetry {

namespace {

const char* const run_id = "0123abcd-4567-89ab-cdef-0123456789AB";
// 64 characters, the length of a hex SHA-256; sha.substr(1) gives a 63-character value that must
// be rejected.
const std::string sha(64, 'a');

std::string encoded(const nlohmann::json& object) {
  return pelmo::session::base64_encode(object.dump());
}

nlohmann::json machine_state() {
  return {{"schema_version", 1},           {"current_channel", "official"},
          {"package_channel", "vaso"},     {"package_sha256", sha},
          {"installerRunID", run_id},      {"installed_version", "1.6.0.6605"},
          {"written_by", "manual_install"}};
}

struct reason_case {
  const char* name;
  std::string state_text;  // "package_state.dat"; "<none>" for no file
  const char* reason;      // empty: valid
  const char* source;
};

// Both helpers take the object by value, so each row changes its own copy and machine_state()
// stays the valid base.
nlohmann::json with(nlohmann::json object, const char* key, nlohmann::json value) {
  object[key] = std::move(value);
  return object;
}

nlohmann::json without(nlohmann::json object, const char* key) {
  object.erase(key);
  return object;
}

TEST(ChannelAttribution, ReasonTable) {
  // Notable rows: 65537 'A' characters are valid base64, so only their size can reject them. The
  // "static" row is wrapped in newlines and is still valid. "sha first" breaks both package_sha256
  // and written_by yet expects the sha reason, which pins the order of the checks. A missing
  // written_by counts as a schema failure, while a wrong value has a reason of its own. A
  // schema_version of 1.7 is accepted, but values past the int range are unsupported.
  const reason_case cases[] = {
      {"no file", "<none>", "state_file_missing_or_unreadable", "fallback_unknown"},
      {"empty file", "", "state_file_size_invalid", "fallback_unknown"},
      {"too big", std::string(65537, 'A'), "state_file_size_invalid", "fallback_unknown"},
      {"not base64", "%%%%", "base64_decode_failed", "fallback_unknown"},
      {"not object", encoded(nlohmann::json::array({1})), "json_not_object", "fallback_unknown"},
      {"not json", pelmo::session::base64_encode("{oops"), "json_parse_or_schema_failed",
       "fallback_unknown"},
      {"static case", encoded({{"channel_id", "Vaso"}}), "invalid_channel_id", "fallback_unknown"},
      {"static number", encoded({{"channel_id", 5}}), "invalid_channel_id", "fallback_unknown"},
      {"static", "\n" + encoded({{"channel_id", "vaso"}}) + "\n", "", "static_package"},
      {"schema 2", encoded(with(machine_state(), "schema_version", 2)), "unsupported_schema",
       "fallback_unknown"},
      {"current", encoded(with(machine_state(), "current_channel", "beta")),
       "invalid_current_channel", "fallback_unknown"},
      {"package", encoded(with(machine_state(), "package_channel", "beta")),
       "invalid_package_channel", "fallback_unknown"},
      {"sha first",
       encoded(with(with(machine_state(), "package_sha256", sha.substr(1)), "written_by", "x")),
       "invalid_package_sha256", "fallback_unknown"},
      {"run id", encoded(with(machine_state(), "installerRunID", "abc")),
       "invalid_installer_run_id", "fallback_unknown"},
      {"version", encoded(with(machine_state(), "installed_version", "")),
       "missing_installed_version", "fallback_unknown"},
      {"written by", encoded(with(machine_state(), "written_by", "someone")), "invalid_written_by",
       "fallback_unknown"},
      {"no written by", encoded(without(machine_state(), "written_by")),
       "json_parse_or_schema_failed", "fallback_unknown"},
      {"fraction schema", encoded(with(machine_state(), "schema_version", 1.7)), "",
       "machine_attribution"},
      // Beyond the int range: never read as 1 by cutting bits off, never a cast out of range.
      {"wide schema", encoded(with(machine_state(), "schema_version", std::int64_t(4294967297))),
       "unsupported_schema", "fallback_unknown"},
      {"unsigned schema",
       encoded(with(machine_state(), "schema_version", std::uint64_t(18446744073709551615u))),
       "unsupported_schema", "fallback_unknown"},
      {"huge float schema", encoded(with(machine_state(), "schema_version", 1e300)),
       "unsupported_schema", "fallback_unknown"},
      {"machine", encoded(machine_state()), "", "machine_attribution"},
  };
  for (const auto& c : cases) {
    loopback::temp_folder folder;
    if (c.state_text != "<none>")
      std::ofstream(folder.file("package_state.dat"), std::ios::binary) << c.state_text;
    const channel_attribution record = load_channel_attribution_from(folder.path().string());
    EXPECT_EQ(record.error, c.reason) << c.name;
    EXPECT_EQ(record.valid, std::string(c.reason).empty()) << c.name;
    EXPECT_EQ(record.channel_source, c.source) << c.name;
    // Whatever failed, an invalid record reports its channel as "unknown".
    if (!record.valid) {
      EXPECT_EQ(record.channel_id, "unknown") << c.name;
    }
  }
  // An empty folder path gets its own reason rather than a missing-file one.
  EXPECT_EQ(load_channel_attribution_from("").error, "module_directory_unavailable");
}

TEST(ChannelAttribution, StaticPackageRunIdAndRunIdFile) {
  loopback::temp_folder folder;
  std::ofstream(folder.file("package_state.dat")) << encoded({{"channel_id", "vaso"}});
  channel_attribution record = load_channel_attribution_from(folder.path().string());
  // Without installer_run_id.dat the run id is "static_package." plus the channel id, and
  // first_launch_unreported is false only when given that same id.
  EXPECT_EQ(channel_attribution::effective_run_id(record), "static_package.vaso");
  EXPECT_TRUE(record.first_launch_unreported(""));
  EXPECT_FALSE(record.first_launch_unreported("static_package.vaso"));

  // Each temporary std::ofstream truncates the file, so this write and the later one each replace
  // it; a braced run id is kept as written.
  std::ofstream(folder.file("installer_run_id.dat")) << "{" << run_id << "}";
  record = load_channel_attribution_from(folder.path().string());
  EXPECT_EQ(channel_attribution::effective_run_id(record), std::string("{") + run_id + "}");

  // The same id followed by a newline is not accepted, and the static fallback returns.
  std::ofstream(folder.file("installer_run_id.dat")) << run_id << "\n";
  record = load_channel_attribution_from(folder.path().string());
  EXPECT_EQ(channel_attribution::effective_run_id(record), "static_package.vaso");
}

TEST(ChannelAttribution, ModuleDirectoryIsTheTestProgramsFolder) {
  // module_directory() names the folder of the running program, where the telemetry_tests binary
  // lies.
  const std::string folder = module_directory();
  ASSERT_FALSE(folder.empty());
  EXPECT_TRUE(std::ifstream(folder + "/telemetry_tests").good());
}

TEST(ChannelAttribution, ReportedIdIsAnAcceptedIdOrUnknown) {
  struct {
    const char* id;
    const char* reported;
  } cases[] = {{"official", "official"}, {"vaso", "vaso"},        {"unknown", "unknown"},
               {"somewhere", "unknown"}, {"Official", "unknown"}, {"", "unknown"}};
  for (const auto& c : cases) {
    channel_attribution record;
    record.channel_id = c.id;
    EXPECT_EQ(channel_attribution::reported_channel_id(record), c.reported) << c.id;
    nlohmann::json object = nlohmann::json::object();
    channel_attribution::write_channel_id(object, record);
    EXPECT_EQ(object["channel_id"], c.reported) << c.id;
  }
}

TEST(ChannelAttribution, FirstLaunchReport) {
  loopback::temp_folder folder;
  std::ofstream(folder.file("package_state.dat")) << encoded(machine_state());
  const channel_attribution record = load_channel_attribution_from(folder.path().string());
  // The action is built from the product name and current_channel ("official"), while
  // package_channel "vaso" is reported as a separate field.
  const nlohmann::json report = report_channel_first_launch(record, "pelmo");
  EXPECT_EQ(report["action"], "channel.v1.pelmo.first_launch.official");
  EXPECT_EQ(report["channel_source"], "machine_attribution");
  EXPECT_EQ(report["schema_version"], 1);
  EXPECT_EQ(report["installerRunID"], run_id);
  EXPECT_EQ(report["package_channel"], "vaso");
}

}  // namespace

}  // namespace pelmo::telemetry
