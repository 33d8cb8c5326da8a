/*
 * Implements the registry operations over one JSON file per hive. Each public operation builds a
 * hive_session, which holds the process-wide mutex for its lifetime and loads the file into a tree
 * keyed by case-folded path. It adds any missing parent keys and, for local_machine, adds
 * MachineGuid from the machine id file. The operation then queries or edits that tree and, only
 * when it changed something, calls save, which serializes the whole tree and replaces the file
 * atomically. An unreadable file is moved aside; if the move fails, the session stays read-only.
 */
#include "platform/registry_hive.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/atomic_file.hpp"
#include "session/damaged_file.hpp"
#include "session/data_paths.hpp"
#include "session/web_text.hpp"

namespace pelmo::platform {

namespace registry {
namespace {

// A larger file fails read_small_file and is handled as damaged.
constexpr std::uintmax_t max_hive_size = 16 * 1024 * 1024;
const char* const machine_key = "SOFTWARE\\Microsoft\\Cryptography";
const char* const machine_guid_name = "MachineGuid";

std::mutex hive_mutex;
// machine_guid reads it while a hive_session already holds hive_mutex; set_machine_id_file takes
// the same lock before changing it.
std::string machine_id_file = "/etc/machine-id";  // guarded by hive_mutex

// Surrounding and doubled backslashes carry no meaning in a key path.
std::string normalize_path(const std::string& path) {
  std::string out;
  for (char c : path) {
    // Skips leading backslashes and the second of any pair: "\A\\B\" becomes "A\B\", and the loop
    // below drops the trailing one to give "A\B".
    if (c == '\\' && (out.empty() || out.back() == '\\')) continue;
    out.push_back(c);
  }
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

// name keeps the spelling the value was first written with; the map holding it is keyed by the
// folded name.
struct named_value {
  std::string name;
  value v;
};
struct key_entry {
  std::string path;
  std::map<std::string, named_value> values;  // by lower-cased name
};
using hive_tree = std::map<std::string, key_entry>;  // by lower-cased path

const char* type_name(value_type type) {
  switch (type) {
    case value_type::sz:
      return "REG_SZ";
    case value_type::dword:
      return "REG_DWORD";
    case value_type::binary:
      return "REG_BINARY";
    case value_type::none:
      break;
  }
  // REG_NONE also covers any value_type outside the four enumerators.
  return "REG_NONE";
}

// Each type must come with the JSON kind serialize writes for it, or the whole file counts as
// damaged. REG_DWORD needs an unsigned number of at most 32 bits, so -1 or 4294967296 is refused,
// and REG_NONE needs an empty string.
bool parse_value(const nlohmann::json& j, value& v) {
  if (!j.is_object() || !j.contains("type") || !j.contains("data") || !j["type"].is_string())
    return false;
  const std::string type = j["type"].get<std::string>();
  const nlohmann::json& data = j["data"];
  if (type == "REG_SZ" && data.is_string()) {
    v = {value_type::sz, data.get<std::string>(), 0};
  } else if (type == "REG_DWORD" && data.is_number_unsigned() &&
             data.get<std::uint64_t>() <= 0xFFFFFFFFull) {
    v = {value_type::dword, {}, static_cast<std::uint32_t>(data.get<std::uint64_t>())};
  } else if (type == "REG_BINARY" && data.is_string()) {
    v = {value_type::binary, {}, 0};
    // A text that is not valid base64 fails the parse.
    return pelmo::session::base64_decode(data.get<std::string>(), v.data);
  } else if (type == "REG_NONE" && data.is_string() && data.get<std::string>().empty()) {
    v = {};
  } else {
    return false;
  }
  return true;
}

bool parse_hive(const std::string& text, hive_tree& tree) {
  // With exceptions off, bad JSON yields a discarded value, which is not an object and so reports
  // failure.
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return false;
  for (const auto& [path_text, values] : j.items()) {
    if (!values.is_object()) return false;
    const std::string path = normalize_path(path_text);
    // Paths differing only in letter case or backslashes share one entry; the first spelling is
    // kept, and a later value with the same folded name replaces the earlier one.
    key_entry& entry = tree[fold_case(path)];
    if (entry.path.empty()) entry.path = path;
    for (const auto& [name, stored] : values.items()) {
      value v;
      if (!parse_value(stored, v)) return false;
      entry.values[fold_case(name)] = {name, v};
    }
  }
  return true;
}

// Entries come out in folded-path order under their stored spelling, indented by 2 and ending in a
// newline.
std::string serialize(const hive_tree& tree) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [_, entry] : tree) {
    nlohmann::json values = nlohmann::json::object();
    for (const auto& [__, named] : entry.values) {
      nlohmann::json stored;
      stored["type"] = type_name(named.v.type);
      switch (named.v.type) {
        case value_type::sz:
          stored["data"] = named.v.data;
          break;
        case value_type::dword:
          stored["data"] = named.v.dword;
          break;
        case value_type::binary:
          stored["data"] = pelmo::session::base64_encode(named.v.data);
          break;
        case value_type::none:
          stored["data"] = "";
          break;
      }
      values[named.name] = stored;
    }
    j[entry.path] = values;
  }
  return j.dump(2) + "\n";
}

// "3d1219c7c4c5404aaa1f6d2a48adfda4" -> "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4".
std::string machine_guid() {
  std::ifstream in(machine_id_file);
  std::string id;
  // Only the first whitespace-separated word is read; anything but 32 hexadecimal digits gives no
  // MachineGuid.
  if (!(in >> id) || id.size() != 32) return {};
  id = fold_case(id);
  if (id.find_first_not_of("0123456789abcdef") != std::string::npos) return {};
  return id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" + id.substr(16, 4) +
         "-" + id.substr(20);
}

// Callers hold hive_mutex, which guards the data-folder lookup the public hive_file also locks
// for.
std::string file_locked(root r) {
  return pelmo::session::app_data_file(r == root::current_user ? "registry/HKCU.json"
                                                               : "registry/HKLM.json");
}

// A file that cannot be read as a hive is kept for the user under a new name.
void put_aside(const std::string& file, spdlog::logger* log) {
  std::error_code ec;
  // An empty name means the move failed, and ec holds the reason.
  const std::string aside = pelmo::session::move_damaged_file_aside(file, ec);
  const std::string line =
      aside.empty()
          ? "Registry file " + file + " is damaged and could not be put aside - " + ec.message()
          : "Registry file " + file + " is damaged; kept as " + aside;
  // Readers without a logger still leave a trace of it.
  if (log)
    log->error("{}", line);
  else
    std::fprintf(stderr, "pelmo: %s\n", line.c_str());
}

// One operation's view of a hive.
class hive_session {
 public:
  // m_lock is the first member, so the mutex is held before the file is read and until the session
  // ends.
  hive_session(root r, spdlog::logger* log)
      : m_lock(hive_mutex), m_root(r), m_file(file_locked(r)) {
    load(log);
    // MachineGuid lives only in memory: the local_machine hive is read-only, so save never writes
    // it.
    if (r == root::local_machine) {
      const std::string guid = machine_guid();
      if (!guid.empty()) {
        key_entry& entry = ensure_key(machine_key);
        entry.values[fold_case(machine_guid_name)] = {machine_guid_name, {value_type::sz, guid, 0}};
      }
    }
  }

  bool read_only() const { return m_root == root::local_machine || m_damaged_in_place; }
  key_entry* find(const std::string& path) {
    auto it = m_tree.find(fold_case(normalize_path(path)));
    return it == m_tree.end() ? nullptr : &it->second;
  }
  key_entry& ensure_key(const std::string& path) {
    const std::string normal = normalize_path(path);
    key_entry* entry = nullptr;
    // Visits each prefix ending before a backslash, then the whole path. For "A\B\C": searching
    // from 1 finds index 1 giving "A", then index 3 giving "A\B", then npos giving "A\B\C", which
    // ends the loop.
    for (std::size_t pos = 0; pos != std::string::npos;) {
      pos = normal.find('\\', pos + 1);
      const std::string prefix = normal.substr(0, pos);
      entry = &m_tree[fold_case(prefix)];
      if (entry->path.empty()) entry->path = prefix;
    }
    return *entry;
  }
  // 0 with `found` set, error_file_not_found, or error_key_deleted when the key
  // (opened before) is gone.
  int find_value(const std::string& path, const std::string& name, named_value*& found) {
    key_entry* key = find(path);
    // An empty path names the root, which always exists, so a missing value there is not-found;
    // otherwise the key has gone since it was opened.
    if (!key) return normalize_path(path).empty() ? error_file_not_found : error_key_deleted;
    auto it = key->values.find(fold_case(name));
    if (it == key->values.end()) return error_file_not_found;
    found = &it->second;
    return error_success;
  }
  bool has_sub_keys(const std::string& path) const {
    // Sub-keys sort straight after "path\" in the map, so the first entry at or after that prefix
    // tells whether any exists.
    const std::string prefix = fold_case(normalize_path(path)) + "\\";
    auto it = m_tree.lower_bound(prefix);
    return it != m_tree.end() && it->first.compare(0, prefix.size(), prefix) == 0;
  }
  // Every descendant, however deep, shares the prefix, so one forward sweep erases them all.
  void erase_below(const std::string& path) {
    const std::string prefix = fold_case(normalize_path(path)) + "\\";
    auto it = m_tree.lower_bound(prefix);
    while (it != m_tree.end() && it->first.compare(0, prefix.size(), prefix) == 0)
      it = m_tree.erase(it);
  }
  void erase(const std::string& path) { m_tree.erase(fold_case(normalize_path(path))); }

  int save() {
    if (read_only()) return error_access_denied;
    std::error_code ec;
    // Each save rewrites the whole hive from the tree.
    return replace_file_atomically(m_file, serialize(m_tree), ec) ? error_success : error_cantwrite;
  }

 private:
  void load(spdlog::logger* log) {
    // A missing file is an empty hive, not damage.
    if (!std::filesystem::exists(m_file)) return;  // no hive yet
    std::string text;
    if (read_small_file(m_file, text, max_hive_size) && parse_hive(text, m_tree)) {
      // A key's parents exist, as in any registry.
      std::vector<std::string> paths;
      // Collecting the spellings first, then making each path's prefixes, means "A\B" alone in the
      // file also yields key "A".
      for (const auto& [_, entry] : m_tree) paths.push_back(entry.path);
      for (const auto& path : paths) ensure_key(path);
      return;
    }
    // A failed parse may have filled part of the tree; clearing makes the damaged hive start
    // empty.
    m_tree.clear();
    // The program never writes HKLM, so its file stays where the user keeps it.
    if (m_root == root::local_machine) {
      if (log) log->error("Registry file {} is damaged; ignored", m_file);
      return;
    }
    put_aside(m_file, log);
    // The file still being there means the move failed; read_only then keeps save from overwriting
    // it.
    m_damaged_in_place = std::filesystem::exists(m_file);
  }

  std::lock_guard<std::mutex> m_lock;
  root m_root;
  std::string m_file;
  hive_tree m_tree;
  bool m_damaged_in_place = false;  // could not be moved: never overwrite it
};

// The root or an existing key passes; any other missing key reports error_key_deleted, as for a
// handle whose key is gone.
int missing_key(hive_session& hive, const std::string& path) {
  return normalize_path(path).empty() || hive.find(path) ? error_success : error_key_deleted;
}

}  // namespace

// Only ASCII A to Z change; bytes of multi-byte UTF-8 characters are left as they are.
std::string fold_case(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string error_text(int code) {
  switch (code) {
    case error_success:
      return "The operation completed successfully.";
    case error_file_not_found:
      return "The system cannot find the file specified.";
    case error_access_denied:
      return "Access is denied.";
    case error_invalid_handle:
      return "The handle is invalid.";
    case error_invalid_parameter:
      return "The parameter is incorrect.";
    case error_more_data:
      return "More data is available.";
    case error_cantwrite:
      return "Cannot write the registry file.";
    case error_key_deleted:
      return "Illegal operation attempted on a registry key that has been marked for deletion.";
    default:
      return "unavailable";
  }
}

void set_machine_id_file(const std::string& path) {
  std::lock_guard<std::mutex> lock(hive_mutex);
  machine_id_file = path;
}

std::string hive_file(root r) {
  std::lock_guard<std::mutex> lock(hive_mutex);
  return file_locked(r);
}

int find_key(root r, const std::string& path, spdlog::logger* log) {
  hive_session hive(r, log);
  return normalize_path(path).empty() || hive.find(path) ? error_success : error_file_not_found;
}

int create_key(root r, const std::string& path, bool& created, spdlog::logger* log) {
  hive_session hive(r, log);
  // Reset before any early return, so callers never see a stale true.
  created = false;
  // Opening for writing asks for write access, which a read-only hive refuses.
  if (hive.read_only()) return error_access_denied;
  // An existing key succeeds without saving, so the file is not rewritten.
  if (normalize_path(path).empty() || hive.find(path)) return error_success;
  hive.ensure_key(path);
  created = true;
  return hive.save();
}

int get_value(root r, const std::string& path, const std::string& name, value& out,
              spdlog::logger* log) {
  hive_session hive(r, log);
  named_value* found = nullptr;
  if (const int code = hive.find_value(path, name, found)) return code;
  out = found->v;
  return error_success;
}

int set_value(root r, const std::string& path, const std::string& name, const value& v,
              spdlog::logger* log) {
  hive_session hive(r, log);
  if (hive.read_only()) return error_access_denied;
  key_entry* key = hive.find(path);
  if (!key) {
    if (const int code = missing_key(hive, path)) return code;
    // Reached only for the empty root path, since missing_key refuses any other missing key.
    key = &hive.ensure_key(path);
  }
  auto it = key->values.find(fold_case(name));
  if (it != key->values.end())
    it->second.v = v;  // the stored name keeps its letter case
  else
    key->values[fold_case(name)] = {name, v};
  return hive.save();
}

int delete_value(root r, const std::string& path, const std::string& name, spdlog::logger* log) {
  hive_session hive(r, log);
  named_value* found = nullptr;
  if (const int code = hive.find_value(path, name, found)) return code;
  // Lookup errors come first, so a missing value on local_machine reports not-found rather than
  // access denied.
  if (hive.read_only()) return error_access_denied;
  // find cannot return null here: find_value just found the key under the same lock.
  hive.find(path)->values.erase(fold_case(name));
  return hive.save();
}

int delete_key(root r, const std::string& path, const std::string& sub_key, spdlog::logger* log) {
  hive_session hive(r, log);
  if (const int code = missing_key(hive, path)) return code;
  const std::string child = normalize_path(path) + "\\" + normalize_path(sub_key);
  // Checked after child is built but before any lookup, so an empty sub_key never reaches find.
  if (normalize_path(sub_key).empty()) return error_invalid_parameter;
  if (!hive.find(child)) return error_file_not_found;
  // error_access_denied covers both a read-only hive and a sub-key that has sub-keys of its own.
  if (hive.read_only() || hive.has_sub_keys(child)) return error_access_denied;
  hive.erase(child);
  return hive.save();
}

int delete_tree(root r, const std::string& path, spdlog::logger* log) {
  hive_session hive(r, log);
  if (const int code = missing_key(hive, path)) return code;
  if (hive.read_only()) return error_access_denied;
  hive.erase_below(path);
  // The key itself stays, with its values cleared.
  if (key_entry* key = hive.find(path)) key->values.clear();
  return hive.save();
}

}  // namespace registry

}  // namespace pelmo::platform
