#include "telemetry/channel_attribution.hpp"

bool is_accepted_channel_id(const std::string& text) {
  return text == "official" || text == "vaso" || text == "unknown";
}

void channel_attribution::write_channel_id(nlohmann::json& object,
                                           const channel_attribution& record) {
  object["channel_id"] = is_accepted_channel_id(record.channel_id) ? record.channel_id : "unknown";
}

void channel_attribution::write_json_fields(nlohmann::json& object,
                                            const channel_attribution& record) {
  object["schema_version"] = 1;
  write_channel_id(object, record);
  object["channel_source"] = record.channel_source;
}

std::string channel_attribution::effective_run_id(const channel_attribution& record) {
  if (!record.installer_run_id.empty()) return record.installer_run_id;
  if (record.channel_source == "static_package" && is_accepted_channel_id(record.channel_id))
    return "static_package." + record.channel_id;
  return {};
}

bool channel_attribution::run_id_differs(const channel_attribution& record,
                                         const std::string& stored) {
  const std::string run_id = effective_run_id(record);
  return record.valid && !run_id.empty() && run_id != stored;
}

channel_attribution load_channel_attribution() {
  channel_attribution record;
  record.error = "not read";
  return record;
}

nlohmann::json report_channel_first_launch(const channel_attribution& record,
                                           const std::string& product_word) {
  nlohmann::json object = nlohmann::json::object();
  channel_attribution::write_json_fields(object, record);
  object["action"] = "channel.v1." + product_word + ".first_launch." + record.channel_id;
  object["current_channel"] = record.channel_id;
  object["package_channel"] = record.package_channel;
  object["package_sha256"] = record.package_sha256;
  object["installerRunID"] = record.installer_run_id;
  object["installed_version"] = record.installed_version;
  return object;
}
