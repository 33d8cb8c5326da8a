/*
 * Reads the installation's channel attribution from a small base64 state file and an optional
 * installer run id file, then checks it. The state text is either a short static-package object
 * naming only "channel_id" or a schema-one object whose every field is checked in turn. Any
 * failure leaves a record with valid false, an error code, channel_id "unknown" and source
 * "fallback_unknown". The static helpers on channel_attribution then turn a record into report
 * fields, the first-launch report body and the run id that is compared with a stored one.
 */
#include "telemetry/channel_attribution.hpp"

#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <vector>

#include "session/hex.hpp"
#include "session/web_text.hpp"

namespace pelmo::telemetry {

bool is_accepted_channel_id(const std::string& text) {
  // The match is exact and case-sensitive, so "Official" is not accepted.
  return text == "official" || text == "vaso" || text == "unknown";
}

std::string channel_attribution::reported_channel_id(const channel_attribution& record) {
  return is_accepted_channel_id(record.channel_id) ? record.channel_id : "unknown";
}

void channel_attribution::write_channel_id(nlohmann::json& object,
                                           const channel_attribution& record) {
  object["channel_id"] = reported_channel_id(record);
}

void channel_attribution::write_json_fields(nlohmann::json& object,
                                            const channel_attribution& record) {
  object["schema_version"] = 1;
  write_channel_id(object, record);
  object["channel_source"] = record.channel_source;
}

std::string channel_attribution::effective_run_id(const channel_attribution& record) {
  if (!record.installer_run_id.empty()) return record.installer_run_id;
  // Example: a valid static package with channel "vaso" and no run id gives "static_package.vaso".
  if (record.channel_source == "static_package" && is_accepted_channel_id(record.channel_id))
    return "static_package." + record.channel_id;
  return {};
}

bool channel_attribution::run_id_differs(const channel_attribution& record,
                                         const std::string& stored) {
  const std::string run_id = effective_run_id(record);
  // An invalid record or an empty run id always gives false, even when the stored value differs.
  return record.valid && !run_id.empty() && run_id != stored;
}

nlohmann::json report_channel_first_launch(const channel_attribution& record,
                                           const std::string& product_word) {
  nlohmann::json object = nlohmann::json::object();
  channel_attribution::write_json_fields(object, record);
  // The action uses the record's own id, not the reported one. For example, product word "app" and
  // channel "official" give "channel.v1.app.first_launch.official".
  object["action"] = "channel.v1." + product_word + ".first_launch." + record.channel_id;
  object["current_channel"] = record.channel_id;
  object["package_channel"] = record.package_channel;
  object["package_sha256"] = record.package_sha256;
  object["installerRunID"] = record.installer_run_id;
  object["installed_version"] = record.installed_version;
  return object;
}

namespace {

constexpr std::size_t max_state_file_size = 65536;
// The braced form is 38 characters, so reading 39 lets a longer file fail the length check instead
// of being cut down to a valid id.
constexpr std::size_t max_run_id_bytes = 39;

// A JSON number or boolean as the schema reads it: fractions cut towards zero;
// a number outside the int range reads as 0, which no schema has.
int schema_integer(const nlohmann::json& value) {
  // 2^31 is the first value outside the int range in magnitude.
  constexpr double int_end = 2147483648.0;
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    return n <= static_cast<std::uint64_t>(INT_MAX) ? static_cast<int>(n) : 0;
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    return n >= INT_MIN && n <= INT_MAX ? static_cast<int>(n) : 0;
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // Example: 1.9 reads as 1 and passes the schema check, and -0.5 reads as 0.
    return std::isfinite(d) && std::fabs(d) < int_end ? static_cast<int>(d) : 0;
  }
  throw std::invalid_argument("schema_version is not a number");
}

void invalidate(channel_attribution& record, const char* reason) {
  record.error = reason;
  record.valid = false;
}

void parse_schema_one(const nlohmann::json& object, channel_attribution& record) {
  // Every field is read before any check. A missing key or a value of the wrong type throws, and
  // parse_channel_state turns that into "json_parse_or_schema_failed".
  record.schema_version = schema_integer(object.at("schema_version"));
  record.channel_id = object.at("current_channel").get<std::string>();
  record.package_channel = object.at("package_channel").get<std::string>();
  record.package_sha256 = object.at("package_sha256").get<std::string>();
  record.installer_run_id = object.at("installerRunID").get<std::string>();
  record.installed_version = object.at("installed_version").get<std::string>();
  record.written_by = object.at("written_by").get<std::string>();
  // The checks run in a fixed order, so the error names the first failing field.
  if (record.schema_version != 1) return invalidate(record, "unsupported_schema");
  if (!is_accepted_channel_id(record.channel_id))
    return invalidate(record, "invalid_current_channel");
  if (!is_accepted_channel_id(record.package_channel))
    return invalidate(record, "invalid_package_channel");
  if (!is_sha256_hex(record.package_sha256)) return invalidate(record, "invalid_package_sha256");
  if (!is_installer_run_id(record.installer_run_id))
    return invalidate(record, "invalid_installer_run_id");
  if (record.installed_version.empty()) return invalidate(record, "missing_installed_version");
  if (record.written_by != "manual_install" && record.written_by != "manual_upgrade")
    return invalidate(record, "invalid_written_by");
  record.valid = true;
  record.error.clear();
  // error is cleared here because only this success path sets both valid and the source.
  record.channel_source = "machine_attribution";
}

// The size of an open file, or -1.
long long file_size(std::ifstream& in) {
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  in.seekg(0, std::ios::beg);
  // The stream state is checked after the seeks: a failed seek leaves tellg at -1 or sets failbit,
  // and either way the result is -1.
  return in ? static_cast<long long>(size) : -1;
}

}  // namespace

bool is_installer_run_id(const std::string& text) {
  std::string inner = text;
  // A run id is 36 characters with dashes at 8, 13, 18 and 23 and hex digits elsewhere, optionally
  // wrapped in braces to make 38.
  if (text.size() == 38) {
    if (text.front() != '{' || text.back() != '}') return false;
    inner = text.substr(1, 36);
  } else if (text.size() != 36) {
    return false;
  }
  for (std::size_t i = 0; i < inner.size(); ++i) {
    const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_place ? inner[i] != '-' : pelmo::session::hex_digit_value(inner[i]) < 0) return false;
  }
  return true;
}

bool is_sha256_hex(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (pelmo::session::hex_digit_value(c) < 0) return false;
  return true;
}

channel_attribution parse_channel_state(const std::string& text) {
  channel_attribution record;
  std::string bytes;
  if (!pelmo::session::base64_decode_trimmed(text, bytes)) {
    invalidate(record, "base64_decode_failed");
  } else {
    try {
      const nlohmann::json object = nlohmann::json::parse(bytes);
      if (!object.is_object()) {
        invalidate(record, "json_not_object");
      } else if (object.contains("channel_id")) {
        const auto& id = object["channel_id"];
        if (id.is_string() && is_accepted_channel_id(id.get<std::string>())) {
          record.channel_id = id.get<std::string>();
          record.package_channel = record.channel_id;
          record.channel_source = "static_package";
          record.valid = true;
        } else {
          invalidate(record, "invalid_channel_id");
        }
      } else {
        parse_schema_one(object, record);
      }
    } catch (const std::exception&) {
      invalidate(record, "json_parse_or_schema_failed");
    }
  }
  // An invalid record may still hold parsed fields, but its id and source are always reset to the
  // fallback values.
  if (!record.valid) {
    record.channel_id = "unknown";
    record.channel_source = "fallback_unknown";
  }
  return record;
}

channel_attribution read_channel_state_file(const std::string& state_path,
                                            const std::string& run_id_path) {
  channel_attribution record;
  std::ifstream state(state_path, std::ios::binary);
  if (!state) {
    record.error = "state_file_missing_or_unreadable";
    return record;
  }
  const long long size = file_size(state);
  // An empty file and a file over 64 KiB are both rejected before anything is read.
  if (size < 1 || size > static_cast<long long>(max_state_file_size)) {
    record.error = "state_file_size_invalid";
    return record;
  }
  std::string text(static_cast<std::size_t>(size), '\0');
  state.read(&text[0], size);
  // The string is shrunk to the bytes actually read, in case the read returned fewer than the
  // size.
  text.resize(static_cast<std::size_t>(state.gcount()));
  record = parse_channel_state(text);
  // The run id file is read only for a valid state. A valid id in it replaces any id from the
  // state, and a missing or malformed file is ignored.
  if (record.valid && !run_id_path.empty()) {
    std::ifstream run_id(run_id_path, std::ios::binary);
    if (run_id) {
      std::string id(max_run_id_bytes, '\0');
      run_id.read(&id[0], max_run_id_bytes);
      id.resize(static_cast<std::size_t>(run_id.gcount()));
      if (is_installer_run_id(id)) record.installer_run_id = id;
    }
  }
  return record;
}

std::string module_directory() {
  std::vector<char> buffer(260);
  for (;;) {
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return std::string();
    // readlink adds no terminator and truncates silently, so a result that fills the buffer may be
    // cut off; the buffer is then doubled and the call repeated.
    if (static_cast<std::size_t>(length) < buffer.size()) {
      const std::string path(buffer.data(), static_cast<std::size_t>(length));
      const std::size_t slash = path.rfind('/');
      // Example: "/opt/app/prog" gives "/opt/app". A path with no slash, or one whose only slash
      // is the leading one, gives an empty string, which the caller reports as
      // "module_directory_unavailable".
      return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
    }
    buffer.resize(buffer.size() * 2);
  }
}

channel_attribution load_channel_attribution_from(const std::string& folder) {
  if (folder.empty()) {
    channel_attribution record;
    record.error = "module_directory_unavailable";
    return record;
  }
  return read_channel_state_file(folder + "/package_state.dat", folder + "/installer_run_id.dat");
}

channel_attribution load_channel_attribution() {
  return load_channel_attribution_from(module_directory());
}

}  // namespace pelmo::telemetry
