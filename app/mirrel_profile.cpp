/*
 * Builds the request to the profile service, parses its answer into a profile, and keeps that
 * profile in the key/value store. parse_or_throw walks "code", "data" and "contexts" and accepts
 * exactly one element carrying our context key; read_context turns that element into a profile
 * stamped with this build's identity and with times derived from `now` and the clamped ttl. The
 * request names a device id kept in the store and a region code taken from the caller or from the
 * locale variables. The cache writes the profile's fields as one JSON object, and both saving and
 * loading go through is_valid.
 */
#include "app/mirrel_profile.hpp"

#include <array>
#include <cstdlib>
#include <random>

#include <nlohmann/json.hpp>

#include "session/system_info.hpp"
#include "storage/general_store_interface.hpp"

namespace pelmo::app {

namespace {

using json = nlohmann::json;

bool is_entry_mode(const std::string& text) {
  return text == mirrel::entry_target || text == mirrel::entry_current;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A JSON number without fraction or exponent.
bool is_integer(const json& value) {
  return value.is_number_integer() || value.is_number_unsigned();
}

bool read_integer(const json& object, const char* name, std::int64_t& out) {
  auto it = object.find(name);
  if (it == object.end() || !is_integer(*it)) return false;
  // An unsigned value above INT64_MAX cannot fit `out`, so the member is rejected rather than
  // converted.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX) return false;
  out = it->get<std::int64_t>();
  return true;
}

// One element of "contexts" that carries our key; false when it breaks a rule.
bool read_context(const json& element, std::int64_t now, mirrel_profile& out) {
  std::int64_t status = 0;
  std::int64_t ttl = 0;
  if (!read_integer(element, "status", status) || !read_integer(element, "ttl_seconds", ttl))
    return false;
  // A ttl of zero or below rejects the whole answer; a larger one is cut to a day, so 200000
  // becomes 86400.
  if (ttl <= 0) return false;
  if (ttl > mirrel::max_ttl_seconds) ttl = mirrel::max_ttl_seconds;
  std::string entry;
  // Status 0 or 1 needs "parameters.entry" to name one of the two entry modes; status -1 means the
  // current domain without reading "parameters"; any other status rejects the answer.
  if (status == 0 || status == 1) {
    auto parameters = element.find("parameters");
    if (parameters == element.end() || !parameters->is_object()) return false;
    auto value = parameters->find("entry");
    if (value == parameters->end() || !value->is_string()) return false;
    entry = value->get<std::string>();
    if (!is_entry_mode(entry)) return false;
  } else if (status == -1) {
    entry = mirrel::entry_current;
  } else {
    return false;
  }
  // "matched_group" may be missing (the group stays empty), but if present it must be a string.
  std::string group;
  if (auto it = element.find("matched_group"); it != element.end()) {
    if (!it->is_string()) return false;
    group = it->get<std::string>();
  }
  out = mirrel_profile{};
  out.product = mirrel::product;
  out.platform = mirrel::platform;
  out.version = pelmo::session::app_version();
  out.environment = mirrel::environment;
  out.context_key = mirrel::context_key;
  out.entry = entry;
  out.matched_group = group;
  // With now = 1000 and ttl = 3600, expires_at is 4600 and stale_until is 4600 + 604800 = 609400.
  out.issued_at = now;
  out.expires_at = now + ttl;
  out.stale_until = now + ttl + mirrel::stale_seconds;
  return true;
}

mirrel_profile parse_or_throw(const std::string& body, std::int64_t now) {
  // Malformed text yields a discarded value instead of an exception; it is not an object, so the
  // empty profile comes back.
  const json root = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!root.is_object()) return {};
  std::int64_t code = 0;
  if (!read_integer(root, "code", code) || code != 200) return {};
  auto data = root.find("data");
  if (data == root.end() || !data->is_object()) return {};
  auto contexts = data->find("contexts");
  if (contexts == data->end() || !contexts->is_array()) return {};
  mirrel_profile found;
  int matches = 0;
  // Elements that are not objects, or that lack our key, are skipped. Zero matches and a second
  // match both give the empty profile, as does one match that breaks a rule.
  for (const json& element : *contexts) {
    if (!element.is_object()) continue;
    auto key = element.find("key");
    if (key == element.end() || !key->is_string() || key->get<std::string>() != mirrel::context_key)
      continue;
    if (++matches > 1) return {};
    if (!read_context(element, now, found)) return {};
  }
  return matches == 1 ? found : mirrel_profile{};
}

}  // namespace

// The default-constructed profile fails here because its strings are empty and issued_at is 0.
// That is how callers tell "no profile" apart.
bool mirrel_profile::is_valid() const {
  return schema == 1 && product == mirrel::product && platform == mirrel::platform &&
         version == pelmo::session::app_version() && environment == mirrel::environment &&
         context_key == mirrel::context_key && is_entry_mode(entry) && issued_at > 0 &&
         expires_at >= issued_at && stale_until >= expires_at;
}

mirrel_profile parse_mirrel_response(const std::string& body, std::int64_t now) {
  // Any exception thrown by a json accessor becomes the empty profile, like every other broken
  // answer.
  try {
    return parse_or_throw(body, now);
  } catch (const std::exception&) {
    return {};
  }
}

std::string make_mirrel_request_body(const std::string& device_id, const std::string& region) {
  // "de" becomes "DE", while "deu" or "d1" become "", and then "geo" is left out of the body.
  const std::string code = normalize_region_code(region.empty() ? locale_region_code() : region);
  json body = json::object();
  body["app"] = {{"platform", mirrel::platform},
                 {"product", mirrel::product},
                 {"version", pelmo::session::app_version()}};
  body["context_keys"] = json::array({mirrel::context_key});
  if (!code.empty()) body["geo"] = {{"region", code}};
  body["user"] = {{"device_id", device_id}};
  return body.dump();
}

bool is_uuid_v4(const std::string& text) {
  // Only lowercase hex passes. Position 14 holds the version digit and position 19 the variant
  // digit.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return text[14] == '4' &&
         (text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b');
}

std::string random_uuid_v4() {
  std::random_device random;
  std::array<unsigned char, 16> bytes{};
  // Only the low byte of each random_device draw is kept.
  for (auto& b : bytes) b = static_cast<unsigned char>(random() & 0xFF);
  // Setting the version nibble to 4 and the top variant bits to 10 puts '4' at text position 14
  // and 8, 9, a or b at position 19. Every id made here therefore passes is_uuid_v4.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

std::string mirrel_device_id(pelmo::storage::general_store_interface& store) {
  std::string id = store.get_string(mirrel::device_id_key, "");
  if (is_uuid_v4(id)) return id;
  id = random_uuid_v4();
  // A failed write still returns the new id, so two runs may present different ids.
  try {
    store.put_string(mirrel::device_id_key, id);
  } catch (const std::exception&) {
    // Still good for this request; the next run makes another.
  }
  return id;
}

std::string stored_region_code(pelmo::storage::general_store_interface& store) {
  std::string value = store.get(mirrel::geo_key, "");
  // The value may be stored raw ("us") or as a JSON string ("\"us\""); either way it is returned
  // with its case unchanged.
  const json parsed = json::parse(value, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_string()) value = parsed.get<std::string>();
  if (value.size() == 2 && is_ascii_letter(value[0]) && is_ascii_letter(value[1])) return value;
  return {};
}

// "de_DE.UTF-8" gives "DE". "en_us" fails the uppercase check, and "C" has no underscore; both
// give "".
std::string region_code_from_locale(const std::string& locale_name) {
  // language[_TERRITORY][.codeset][@modifier]
  const auto underscore = locale_name.find('_');
  if (underscore == std::string::npos) return {};
  const auto end = locale_name.find_first_of(".@", underscore + 1);
  const std::string territory = locale_name.substr(
      underscore + 1, end == std::string::npos ? std::string::npos : end - underscore - 1);
  if (territory.size() != 2) return {};
  for (char c : territory)
    if (c < 'A' || c > 'Z') return {};
  return territory;
}

std::string locale_region_code() {
  // The first set, non-empty variable decides alone: LC_ALL="C" gives "" even when LANG names a
  // territory.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value && *value) return region_code_from_locale(value);
  }
  return {};
}

std::string normalize_region_code(const std::string& text) {
  if (text.size() != 2) return {};
  std::string out = text;
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // The check runs after the case change, so only letters survive, upper-cased.
    if (c < 'A' || c > 'Z') return {};
  }
  return out;
}

mirrel_profile load_cached_mirrel_profile(pelmo::storage::general_store_interface& store) {
  const std::string text = store.get_string(mirrel::cache_key, "");
  if (text.empty()) return {};
  try {
    const json root = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!root.is_object()) return {};
    mirrel_profile profile;
    std::int64_t schema = 0;
    // A missing "schema" leaves the local at 0, so profile.schema becomes 0 and is_valid rejects
    // the entry.
    if (root.contains("schema") && !read_integer(root, "schema", schema)) return {};
    profile.schema = static_cast<int>(schema);
    // A missing member leaves its field at the default, and is_valid then decides; a member of the
    // wrong type rejects the whole entry.
    const auto text_member = [&root](const char* name, std::string& out) {
      auto it = root.find(name);
      if (it == root.end()) return true;
      if (!it->is_string()) return false;
      out = it->get<std::string>();
      return true;
    };
    const auto time_member = [&root](const char* name, std::int64_t& out) {
      return !root.contains(name) || read_integer(root, name, out);
    };
    if (!text_member("product", profile.product) || !text_member("platform", profile.platform) ||
        !text_member("version", profile.version) ||
        !text_member("environment", profile.environment) ||
        !text_member("context_key", profile.context_key) || !text_member("entry", profile.entry) ||
        !text_member("matched_group", profile.matched_group) ||
        !time_member("issued_at", profile.issued_at) ||
        !time_member("expires_at", profile.expires_at) ||
        !time_member("stale_until", profile.stale_until))
      return {};
    return profile.is_valid() ? profile : mirrel_profile{};
  } catch (const std::exception&) {
    return {};
  }
}

void save_cached_mirrel_profile(pelmo::storage::general_store_interface& store,
                                const mirrel_profile& profile) {
  // An invalid or empty profile leaves whatever is already cached untouched.
  if (!profile.is_valid()) return;
  const json object = {{"schema", profile.schema},
                       {"product", profile.product},
                       {"platform", profile.platform},
                       {"version", profile.version},
                       {"environment", profile.environment},
                       {"context_key", profile.context_key},
                       {"entry", profile.entry},
                       {"matched_group", profile.matched_group},
                       {"issued_at", profile.issued_at},
                       {"expires_at", profile.expires_at},
                       {"stale_until", profile.stale_until}};
  store.put_string(mirrel::cache_key, object.dump());
}

}  // namespace pelmo::app
