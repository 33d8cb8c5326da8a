#pragma once
// The emulated registry: one JSON file per hive. HKCU is "registry/HKCU.json" in
// the data folder; HKLM is "registry/HKLM.json" beside it and read-only for the
// program (users and tests edit it while the program is stopped), with
// "SOFTWARE\Microsoft\Cryptography" MachineGuid taken from the machine id.
//
// A hive file is an object from key path (backslash-separated, as written) to an
// object from value name to {"type": "REG_SZ" | "REG_DWORD" | "REG_BINARY" |
// "REG_NONE", "data": text | number | base64 | ""}. Key and value names compare
// without regard to ASCII letter case and keep the case they were written with.
//
// Every operation reads the file, acts and, when it changed something, replaces
// the file atomically (temporary file, fsync, rename): a crash leaves the old or
// the new hive, never a mix. A file that cannot be parsed is renamed aside as any
// damaged data file ("HKCU.json.damaged", session/damaged_file) and never
// overwritten; the hive then starts empty.
// One process-wide mutex serialises the operations; any thread may call them.
// Results are Windows error numbers (0 success), as registry callers expect.
#include <cstdint>
#include <memory>
#include <string>

#include <spdlog/logger.h>

namespace pelmo::platform {

namespace registry {

enum class root { current_user, local_machine };

// The error numbers the wrappers pass on.
constexpr int error_success = 0;
constexpr int error_file_not_found = 2;
constexpr int error_access_denied = 5;
constexpr int error_invalid_handle = 6;
constexpr int error_invalid_parameter = 87;
constexpr int error_more_data = 234;
constexpr int error_cantwrite = 1013;
constexpr int error_key_deleted = 1018;

// The value types, numbered as the registry numbers them.
enum class value_type : std::uint32_t { none = 0, sz = 1, binary = 3, dword = 4 };

struct value {
  value_type type = value_type::none;
  std::string data;  // the text (REG_SZ) or the bytes (REG_BINARY); empty otherwise
  std::uint32_t dword = 0;
};

// ASCII letters to lower case: how key and value names compare.
std::string fold_case(std::string text);
// A text for an error number, for log lines; "unavailable" for an unknown one.
std::string error_text(int code);

// The machine id file behind MachineGuid; "/etc/machine-id" by default.
void set_machine_id_file(const std::string& path);
// "registry/HKCU.json" or "registry/HKLM.json" in the data folder.
std::string hive_file(root r);

// `log` (may be null) hears of a damaged hive file that was put aside.
// 0, or error_file_not_found when the key does not exist.
int find_key(root r, const std::string& path, spdlog::logger* log);
// Creates the key and its missing parents; `created` tells whether it was new.
int create_key(root r, const std::string& path, bool& created, spdlog::logger* log);
int get_value(root r, const std::string& path, const std::string& name, value& out,
              spdlog::logger* log);
int set_value(root r, const std::string& path, const std::string& name, const value& v,
              spdlog::logger* log);
int delete_value(root r, const std::string& path, const std::string& name, spdlog::logger* log);
// Deletes a sub-key without sub-keys of its own (error_access_denied when it has some).
int delete_key(root r, const std::string& path, const std::string& sub_key, spdlog::logger* log);
// Deletes every sub-key and value below the key; the key itself stays.
int delete_tree(root r, const std::string& path, spdlog::logger* log);

}  // namespace registry

}  // namespace pelmo::platform
