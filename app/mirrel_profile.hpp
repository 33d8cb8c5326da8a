#pragma once
// The web UI entry profile the profile service assigns to this installation:
// the record, its validity for this build, the service's answer and request
// texts, the device id and region the request names, and the cache in the
// key/value store.
//
// Threads: plain functions over values; the store guards itself.
#include <cstdint>
#include <string>

namespace pelmo::storage {
class general_store_interface;
}  // namespace pelmo::storage

namespace pelmo::app {

// What the profile service names and the keys its records live under.
namespace mirrel {

inline constexpr const char* context_key = "webui_entry_profile_v1";
inline constexpr const char* product = "pelmo";
// The profile service keeps one program family under one platform name, and
// this build shares the family of the Windows installs.
inline constexpr const char* platform = "windows";
inline constexpr const char* environment = "production";
inline constexpr const char* entry_target = "target_domain_v1";
inline constexpr const char* entry_current = "current_domain";
inline constexpr std::int64_t max_ttl_seconds = 86400;
inline constexpr std::int64_t stale_seconds = 604800;  // seven days
// Answers larger than this are refused.
inline constexpr int max_answer_bytes = 65536;
inline constexpr const char* device_id_key = "/mirrel/device_id";
inline constexpr const char* cache_key = "/mirrel/webui_entry_profile";
inline constexpr const char* geo_key = "/store/nubel/geo";

}  // namespace mirrel

struct mirrel_profile {
  int schema = 1;
  std::string product;
  std::string platform;
  std::string version;
  std::string environment;
  std::string context_key;
  std::string entry;
  std::string matched_group;
  std::int64_t issued_at = 0;
  std::int64_t expires_at = 0;
  std::int64_t stale_until = 0;

  // Written for this build (product, platform, version, environment, context
  // key), with a known entry mode and ordered times.
  bool is_valid() const;
};

// The service's answer body received at `now` (seconds since 1970); the empty
// profile for anything that breaks the answer's rules.
mirrel_profile parse_mirrel_response(const std::string& body, std::int64_t now);
// The compact JSON request; "geo" only when a region is known (the given one,
// else the locale's).
std::string make_mirrel_request_body(const std::string& device_id, const std::string& region);

bool is_uuid_v4(const std::string& text);
std::string random_uuid_v4();
// The stored device id, replaced by a new one when it is not a lowercase v4 UUID.
std::string mirrel_device_id(pelmo::storage::general_store_interface& store);
// Two ASCII letters stored under "/store/nubel/geo" (raw or as a JSON string), else "".
std::string stored_region_code(pelmo::storage::general_store_interface& store);
// The country of LC_ALL, LC_MESSAGES or LANG ("de_DE.UTF-8" gives "DE"), else "".
std::string locale_region_code();
std::string region_code_from_locale(const std::string& locale_name);
// Two letters upper-cased, else "".
std::string normalize_region_code(const std::string& text);

// The cached profile when it is valid for this build, else the empty profile.
mirrel_profile load_cached_mirrel_profile(pelmo::storage::general_store_interface& store);
// Writes only a valid profile.
void save_cached_mirrel_profile(pelmo::storage::general_store_interface& store,
                                const mirrel_profile& profile);

}  // namespace pelmo::app
