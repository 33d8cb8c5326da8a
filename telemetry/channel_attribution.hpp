#pragma once
// The installation's distribution channel and installer run, read once from two
// files beside the executable while the session host is built, then only read
// (from any thread, without a lock).
#include <string>

#include <nlohmann/json.hpp>

namespace pelmo::telemetry {

struct channel_attribution {
  int schema_version = 0;
  std::string channel_id = "unknown";
  std::string package_channel = "unknown";
  std::string package_sha256;
  std::string installer_run_id;
  std::string installed_version;
  std::string written_by;
  std::string channel_source = "fallback_unknown";
  std::string error;  // why the record is not valid
  bool valid = false;

  // The record's id when accepted, else "unknown": the id reports carry.
  static std::string reported_channel_id(const channel_attribution& record);
  // Sets "channel_id" to the reported id.
  static void write_channel_id(nlohmann::json& object, const channel_attribution& record);
  // Sets "schema_version" (1), "channel_id" and "channel_source".
  static void write_json_fields(nlohmann::json& object, const channel_attribution& record);
  // The installer run id; else "static_package.<channel>" for a valid static
  // package; else empty.
  static std::string effective_run_id(const channel_attribution& record);
  // True when the record is valid and its effective run id is set and differs.
  static bool run_id_differs(const channel_attribution& record, const std::string& stored);
  bool first_launch_unreported(const std::string& stored) const {
    return run_id_differs(*this, stored);
  }
};

// Reads "package_state.dat" and "installer_run_id.dat" beside the executable
// (the folder of /proc/self/exe); never fails (failures go into the error field).
channel_attribution load_channel_attribution();
// The same for a given folder; an empty folder is "module_directory_unavailable".
channel_attribution load_channel_attribution_from(const std::string& folder);
// Reads and checks the state file, then the run id file (empty path: none).
channel_attribution read_channel_state_file(const std::string& state_path,
                                            const std::string& run_id_path);
// Checks the text of a state file.
channel_attribution parse_channel_state(const std::string& text);
// The folder of the running executable, without a trailing slash; empty when unknown.
std::string module_directory();

bool is_installer_run_id(const std::string& text);
bool is_sha256_hex(const std::string& text);

bool is_accepted_channel_id(const std::string& text);

// The body of the channel first-launch report.
nlohmann::json report_channel_first_launch(const channel_attribution& record,
                                           const std::string& product_word);

}  // namespace pelmo::telemetry
