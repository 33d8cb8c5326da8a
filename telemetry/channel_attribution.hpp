#pragma once
// The installation's distribution channel and installer run, read once from two
// files beside the executable while the session host is built, then only read
// (from any thread, without a lock).
#include <string>

#include <nlohmann/json.hpp>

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

  // Sets "channel_id": the record's id when accepted, else "unknown".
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

// Reads "package_state.dat" and "installer_run_id.dat" beside the executable;
// never fails (failures go into the error field).
channel_attribution load_channel_attribution();

bool is_accepted_channel_id(const std::string& text);

// The body of the channel first-launch report.
nlohmann::json report_channel_first_launch(const channel_attribution& record,
                                           const std::string& product_word);
