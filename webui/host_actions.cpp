// The web API's host and file-system actions: version and device id,
// notifications, the file and magnet registration, restart, path checks, the
// path picker, folder and volume listings and folder sizes.
//
// They reach the whole file system and the desktop, so each asks a permission:
// browsing the file system goes with adding torrents (choosing where they go),
// notifications, registration repair and restart with changing the program's
// settings. A read-only user gets the plain answer without keys.
#include "webui/host_actions.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <libtorrent/hasher.hpp>
#include <libtorrent/settings_pack.hpp>

#include "engine/engine_setting_limits.hpp"
#include "platform/folder_listing.hpp"
#include "platform/registry_key.hpp"
#include "session/utf_text.hpp"
#include "session/web_text.hpp"
#include "webui/marrowin_webui.hpp"

namespace pelmo::webui {

namespace fs = std::filesystem;

namespace {

// This is the size passed to read_query_var_status for each notify argument; a longer value comes
// back as too_long.
constexpr std::size_t notify_buffer = 300;
// This is the size passed to read_query_var for the picker's type and ext arguments.
constexpr std::size_t picker_buffer = 16;
// The settings queries' index of a setting of our own.
constexpr int own_setting_id = -1;

// Browsing rides on the add-torrent permission. p must not be null here or in may_change_desktop.
bool may_browse(const pelmo::serving::permissions_interface* p) { return p->allow_add(); }
bool may_change_desktop(const pelmo::serving::permissions_interface* p) {
  return p->allow_set_setting(own_setting_id);
}

// One picker at a time for the whole web API; a second request is refused.
std::atomic<bool> picker_open{false};

// A missing key reads as empty text, so a record without a name or path still yields strings.
std::string text_of(const listing_record& record, const char* key) {
  const auto it = record.find(key);
  return it == record.end() ? std::string() : it->second;
}

bool listing_flag(const listing_record& record, const char* key) {
  // Only the exact text "true" counts; "True" or "1" reads as false.
  return text_of(record, key) == "true";
}

bool starts_true(const std::map<std::string, std::string>& args, const char* key) {
  const auto it = args.find(key);
  if (it == args.end() || it->second.empty()) return false;
  const char c = it->second[0];
  // Only the first character matters. "true", "T", "1" and "1x" are true; "yes" and an empty value
  // are false.
  return c == 't' || c == 'T' || c == '1';
}

std::map<std::string, std::string> query_args(const char* query) {
  // A null query is read as an empty one.
  return pelmo::session::parse_query_args(query != nullptr ? query : "");
}

// The "path" argument (empty when absent); false, with the answer written, when
// it holds a NUL byte or is not UTF-8: the file system would see another path.
bool path_argument(const std::map<std::string, std::string>& args, webui_reply& reply,
                   std::string& path) {
  const auto it = args.find("path");
  path = it == args.end() ? std::string() : it->second;
  if (pelmo::engine::acceptable_text(path)) return true;
  reply["message"] = "Invalid path";
  return false;
}

nlohmann::json record_to_json(const listing_record& record) {
  nlohmann::json out = nlohmann::json::object();
  // Every field is copied as a JSON string; no value is converted.
  for (const auto& [key, value] : record) out[key] = value;
  return out;
}

}  // namespace

std::string machine_device_id() {
  const std::string guid =
      pelmo::platform::read_registry_string(pelmo::platform::registry::root::local_machine,
                                            "SOFTWARE\\Microsoft\\Cryptography", "MachineGuid");
  const std::u16string wide = pelmo::session::utf8_to_wide_lenient(guid);
  // The value must fit 128 bytes of UTF-16 with its terminator.
  if (wide.empty() || (wide.size() + 1) * 2 > 128) return std::string();
  std::string narrow;
  // Each UTF-16 unit keeps only its low byte before hashing, so ASCII text hashes as its plain
  // bytes.
  for (const char16_t c : wide) narrow.push_back(static_cast<char>(c & 0xFF));
  const lt::sha1_hash digest = lt::hasher(narrow.data(), static_cast<int>(narrow.size())).final();
  const auto* d = reinterpret_cast<const unsigned char*>(digest.data());
  char text[40];
  // Only the first 16 of the 20 SHA-1 bytes are printed, as 8-4-4-4-12 hex digits. That makes 36
  // characters plus the terminator, which fits text[40].
  std::snprintf(text, sizeof(text),
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", d[0], d[1],
                d[2], d[3], d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11], d[12], d[13], d[14],
                d[15]);
  return text;
}

// Parses a leading base-10 number with strtoll and ignores any text after it, so "12abc" gives 12.
// It returns an empty string on success; otherwise it returns the message and leaves value
// untouched.
std::string read_leading_number(const std::string& text, long long min, long long max,
                                const char* name, long long& value) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long long read = std::strtoll(begin, &end, 10);
  // No digit was read: strtoll left end at begin, as for "abc" or an empty text.
  if (end == begin) return std::string("invalid ") + name + " argument";
  // ERANGE covers overflow of long long itself, and min and max narrow the range further.
  if (errno == ERANGE || read < min || read > max)
    return std::string(name) + " argument out of range";
  value = read;
  return std::string();
}

// Keeps name, path, read and write for each record, plus size and link when present. A size that
// fails to parse throws std::invalid_argument or std::out_of_range.
nlohmann::json listing_to_json(const listing& records) {
  nlohmann::json out = nlohmann::json::array();
  for (const listing_record& record : records) {
    nlohmann::json item = {{"name", text_of(record, "name")},
                           {"path", text_of(record, "path")},
                           {"read", listing_flag(record, "read")},
                           {"write", listing_flag(record, "write")}};
    const std::string size = text_of(record, "size");
    if (!size.empty()) {
      long long value = 0;
      const std::string problem = read_leading_number(size, LLONG_MIN, LLONG_MAX, "stoll", value);
      // The message starts with "invalid" only when no digit was read, and that picks the
      // exception type.
      if (problem.rfind("invalid", 0) == 0) throw std::invalid_argument(problem);
      if (!problem.empty()) throw std::out_of_range(problem);
      item["size"] = value;
    }
    if (listing_flag(record, "link")) item["link"] = true;
    out.push_back(std::move(item));
  }
  return out;
}

// Sums the sizes of regular files below folder without following links. walk_budget caps entries,
// time, depth and the bytes held by the pending stack, and hitting any cap sets stopped_early.
folder_walk folder_tree_size(const fs::path& folder, const pelmo::session::walk_limits& limits) {
  // Plain texts, not paths: a path keeps an object per component, which on a deep
  // tree costs many times its text.
  struct pending {
    std::string folder;
    std::size_t depth;
    bool skip_counting;
  };
  folder_walk walk;
  pelmo::session::walk_budget budget(limits);
  // A stack of folders rather than recursion: a deep tree must not exhaust the
  // worker's stack.
  std::vector<pending> folders{{folder.native(), 0, false}};
  // A queued folder's bytes are taken from the budget when it is pushed and given back when it is
  // popped, so the budget tracks only the stack's live size.
  budget.take_bytes(folder.native().size() + sizeof(pending));
  while (!folders.empty()) {
    const pending current = std::move(folders.back());
    folders.pop_back();
    budget.give_bytes(current.folder.size() + sizeof(pending));
    std::error_code ec;
    // An unreadable folder ends its own loop through ec and is skipped, and the walk goes on with
    // the rest of the stack.
    for (fs::directory_iterator it(current.folder, ec), end; !ec && it != end; it.increment(ec)) {
      // Running out of entries or time ends the whole walk at once, returning the totals so far.
      if (!budget.take_entry() || budget.out_of_time()) {
        walk.stopped_early = true;
        return walk;
      }
      std::error_code entry_ec;
      // symlink_status does not follow links. A link is then neither a directory nor a regular
      // file, so it is neither descended into nor counted.
      const fs::file_status status = it->symlink_status(entry_ec);
      if (entry_ec) continue;
      const fs::path& path = it->path();
      // Names starting with a dot are skipped, folders and files alike, together with everything a
      // folder holds.
      if (path.filename().native().rfind('.', 0) == 0) continue;
      if (fs::is_directory(status)) {
        // A folder that is too deep is left out, but its siblings are still visited.
        if (!budget.may_descend(current.depth + 1)) {
          walk.stopped_early = true;
          continue;
        }
        // The folders still to walk are bounded too: a wide, deep tree must not
        // hold the worker's memory.
        if (!budget.take_bytes(path.native().size() + sizeof(pending))) {
          walk.stopped_early = true;
          return walk;
        }
        // Inside a folder ending in ".app", and everything below it, files add their size but not
        // their count.
        folders.push_back({path.native(), current.depth + 1,
                           current.skip_counting || path.extension() == ".app"});
      } else if (fs::is_regular_file(status)) {
        const std::uintmax_t size = it->file_size(entry_ec);
        // A file whose size cannot be read adds neither size nor count.
        if (entry_ec) continue;
        if (!current.skip_counting) ++walk.file_count;
        walk.size += size;
      }
    }
  }
  return walk;
}

void marrowin_webui::get_version(webui_reply& reply, const char*,
                                 const pelmo::serving::permissions_interface*) {
  nlohmann::json version = {
      {"engine_version", "b2c3b4dbf"},
      {"major_version", 1},
      {"minor_version", 2},
      {"kavri_version", this->version()},
      {"peer_id", peer_id()},
      {"user_agent", m_ses.get_settings().get_str(lt::settings_pack::user_agent)},
      {"product_code", "server"},
  };
  const std::string name = product();
  const std::string context = context_id();
  // product and context_id appear only as a pair, when both are non-empty; new_version appears
  // only when one is announced.
  if (!name.empty() && !context.empty()) {
    version["product"] = name;
    version["context_id"] = context;
  }
  const std::string announced = new_version();
  if (!announced.empty()) version["new_version"] = announced;
  reply["version"] = std::move(version);
}

void marrowin_webui::get_device_id(webui_reply& reply, const char*,
                                   const pelmo::serving::permissions_interface*) {
  // This is an empty string when machine_device_id could not derive an id.
  reply["deviceid"] = machine_device_id();
}

void marrowin_webui::notify(webui_reply& reply, const char* query,
                            const pelmo::serving::permissions_interface* p) {
  // Without the permission the reply is left untouched, as in reregister and restart.
  if (!may_change_desktop(p)) return;
  // Arguments are positional: values[i] holds names[i]. The first four ("l", "ti", "m", "c") are
  // required; the rest may be absent and then stay empty.
  static const char* const names[] = {"l", "ti", "m", "c", "th", "ca", "ln"};
  constexpr std::size_t required = 4;
  std::string values[7];
  std::string error;
  // The loop stops at the first error, so the message names only the first missing or too-long
  // argument.
  for (std::size_t i = 0; i < 7 && error.empty(); ++i) {
    switch (pelmo::session::read_query_var_status(query, names[i], notify_buffer, values[i])) {
      case pelmo::session::query_var::found:
        break;
      case pelmo::session::query_var::absent:
        if (i < required) {
          m_logger->debug("Can't find required parameter '{}'", names[i]);
          error = std::string("Can't find required parameter '") + names[i] + "'";
        }
        break;
      case pelmo::session::query_var::too_long:
        m_logger->debug("Parameter '{}' value is too long", names[i]);
        error = std::string("Parameter '") + names[i] + "' value is too long";
        break;
    }
  }
  bool posted = false;
  // error is also handed to post_notification, and the reply shows its text as it stands after the
  // call.
  if (error.empty())
    posted = m_tasks.post_notification(values[0], values[1], values[2], values[3], values[4],
                                       values[5], values[6], error);
  reply["notification"] = {{"result", posted ? "success" : "failure"}, {"message", error}};
}

void marrowin_webui::check_registration(webui_reply& reply, const char*,
                                        const pelmo::serving::permissions_interface*) {
  // No permission is checked; the answer only says whether registration holds.
  const bool registered = m_tasks.check_registration();
  reply["check"] = {{"result", registered ? "registered" : "unregistered"}};
}

void marrowin_webui::reregister(webui_reply& reply, const char*,
                                const pelmo::serving::permissions_interface* p) {
  if (!may_change_desktop(p)) return;
  const bool done = m_tasks.reregister();
  reply["reregister"] = {{"result", done ? "success" : "failure"}};
}

void marrowin_webui::restart(webui_reply&, const char*,
                             const pelmo::serving::permissions_interface* p) {
  if (!may_change_desktop(p)) return;
  // Nothing is written to the reply.
  m_tasks.restart();
}

void marrowin_webui::verify_path(webui_reply& reply, const char* query,
                                 const pelmo::serving::permissions_interface* p) {
  if (!may_browse(p)) return;
  std::string path;
  if (!path_argument(query_args(query), reply, path)) return;
  std::error_code ec;
  // fs::status follows links, so a broken link reports 0, as does any error.
  const fs::file_status status = fs::status(path, ec);
  const bool exists =
      !ec && status.type() != fs::file_type::not_found && status.type() != fs::file_type::none;
  reply["exists"] = exists ? 1 : 0;
}

void marrowin_webui::show_path_picker(webui_reply& reply, const char* query,
                                      const pelmo::serving::permissions_interface* p) {
  if (!may_browse(p)) return;
  // kind is 0 for a file (also when type is absent), 1 for a folder and 2 for save. Any other type
  // is refused before the picker opens.
  int kind = 0;
  std::string type;
  if (pelmo::session::read_query_var(query, "type", picker_buffer, type)) {
    if (type == "folder") {
      kind = 1;
    } else if (type == "save") {
      kind = 2;
    } else if (type != "file") {
      reply["message"] = "invalid picker type";
      return;
    }
  }
  std::string ext;
  if (!pelmo::session::read_query_var(query, "ext", picker_buffer, ext)) ext = "all";
  path_filters filters;
  // Only "torrent" adds a filter; "all" and any other ext leave the filter list empty.
  if (ext == "torrent") filters.emplace_back("Torrent", "torrent");

  // exchange sets the flag and returns the old value. Of two requests at once, only one sees false
  // and goes on.
  if (picker_open.exchange(true)) {
    reply["message"] = "a path picker is already open";
    return;
  }
  // The guard clears the flag on every return from here, including when pick_path throws and the
  // exception unwinds this frame.
  struct release {
    ~release() { picker_open = false; }
  } guard;
  reply["path"] = m_tasks.pick_path(kind, std::move(filters));
}

void marrowin_webui::folder_contents(webui_reply& reply, const char* query,
                                     const pelmo::serving::permissions_interface* p) {
  if (!may_browse(p)) return;
  const auto args = query_args(query);
  std::string path;
  if (!path_argument(args, reply, path)) return;
  // A walk slot limits how many listings and folder walks run at once. Without one, the reply
  // holds a message and nothing is listed.
  const walk_slots::slot turn = take_walk_turn(reply);
  if (!turn) return;
  bool truncated = false;
  // The lambda runs once per requested kind, and truncated stays set if either listing carried the
  // truncation mark.
  const auto entries = [&](bool folders, bool files) {
    listing records = m_tasks.list_folder(path, folders, files);
    if (pelmo::platform::take_truncation_mark(records)) truncated = true;
    return listing_to_json(records);
  };
  if (starts_true(args, "folders")) reply["subfolders"] = entries(true, false);
  if (starts_true(args, "files")) reply["subfiles"] = entries(false, true);
  if (truncated) reply["truncated"] = true;

  // A listing with neither folders nor files is read as three records: the parent, the drive and
  // the item itself. Any other count gets a meta with read and write false.
  const listing info = m_tasks.list_folder(path, false, false);
  if (info.size() != 3) {
    reply["meta"] = {{"read", false}, {"write", false}, {"item_path", path}};
    return;
  }
  reply["meta"] = {
      {"parent", text_of(info[0], "path")},         {"drive", record_to_json(info[1])},
      {"top", listing_flag(info[2], "top")},        {"read", listing_flag(info[2], "read")},
      {"write", listing_flag(info[2], "write")},    {"item_path", text_of(info[2], "item_path")},
      {"item_name", text_of(info[2], "item_name")}, {"is_file", listing_flag(info[2], "is_file")}};
}

void marrowin_webui::available_drives(webui_reply& reply, const char*,
                                      const pelmo::serving::permissions_interface* p) {
  if (!may_browse(p)) return;
  nlohmann::json drives = nlohmann::json::array();
  // Each volume record goes out with all of its fields as strings.
  for (const listing_record& record : m_tasks.list_volumes())
    drives.push_back(record_to_json(record));
  reply["drives"] = std::move(drives);
}

void marrowin_webui::folder_size(webui_reply& reply, const char* query,
                                 const pelmo::serving::permissions_interface* p) {
  if (!may_browse(p)) return;
  const auto args = query_args(query);
  // This check comes before path_argument, which would turn a missing path into an empty one.
  if (args.find("path") == args.end()) {
    reply["message"] = "Missing path";
    return;
  }
  std::string text;
  if (!path_argument(args, reply, text)) return;
  const fs::path path(text);
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  // A path that does not exist falls through. It is not a regular file, so the walk below lists
  // nothing and reports size 0 with no files.
  if (ec && status.type() != fs::file_type::not_found) {
    // The log keeps the path; the answer tells the web UI why there is no size.
    m_logger->error("Can't read the status of {} - {}", pelmo::session::printable_log_text(text),
                    ec.message());
    reply["message"] = "Can't read the status of the path - " + ec.message();
    return;
  }
  if (fs::is_regular_file(status)) {
    const std::uintmax_t size = fs::file_size(path, ec);
    // A file whose size cannot be read reports 0 but still counts as one file.
    reply["size"] = static_cast<std::uint64_t>(ec ? 0 : size);
    reply["file_count"] = 1;
    return;
  }
  // Only folder walks take a slot; a single file was answered above without one.
  const walk_slots::slot turn = take_walk_turn(reply);
  if (!turn) return;
  // size and file_count hold what was summed before any stop.
  const folder_walk walk = folder_tree_size(path, walk_limits().walk);
  reply["size"] = walk.size;
  reply["file_count"] = walk.file_count;
  if (walk.stopped_early) {
    reply["truncated"] = true;
    reply["partial"] = true;  // the older name of the same mark
  }
}

walk_slots::slot marrowin_webui::take_walk_turn(webui_reply& reply) {
  const folder_walk_limits limits = walk_limits();
  // take waits up to turn_wait for one of max_walks slots, and a slot not granted tests false.
  walk_slots::slot turn = m_walk_slots.take(limits.max_walks, limits.turn_wait);
  if (!turn) reply["message"] = "Too many folder walks at once, try again";
  return turn;
}

// Accepts any permissions and leaves the reply as it is.
void marrowin_webui::no_operation(webui_reply&, const char*,
                                  const pelmo::serving::permissions_interface*) {}

}  // namespace pelmo::webui
