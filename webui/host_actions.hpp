#pragma once
// Helpers of the web API's host and file-system actions: the device id, listing
// records as JSON, the folder-size walk and reading a leading number. Free functions without shared
// state, safe from any thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "session/walk_limits.hpp"
#include "webui/external_task_handler.hpp"

namespace pelmo::webui {

// A GUID-shaped text from the SHA-1 of the machine's GUID (the local machine's
// "SOFTWARE\Microsoft\Cryptography" MachineGuid); empty when it cannot be read.
std::string machine_device_id();

// The decimal number at the start of `text` as the standard text-to-number
// conversions read it (leading blanks and a sign allowed, trailing text ignored),
// within [min, max]. Empty on success; otherwise the conversion's message for
// `name` ("stoi", "stoll"): "invalid stoi argument" or "stoi argument out of
// range".
std::string read_leading_number(const std::string& text, long long min, long long max,
                                const char* name, long long& value);

// One object per record: "name", "path", "read", "write", "size" when the record
// has one, and "link" true for a symbolic link. A "size" that is not a number
// throws std::invalid_argument ("invalid stoll argument"), one that does not fit
// std::out_of_range ("stoll argument out of range").
nlohmann::json listing_to_json(const listing& records);

// The web API's folder walks (folder sizes, folder listings and the files of a new
// torrent): how far a folder size or a new torrent's files walk (a listing keeps
// the platform's bounds), and how many walks run at once.
struct folder_walk_limits {
  pelmo::session::walk_limits walk;
  std::size_t max_walks = 2;
  // How long a walk waits for its turn before it is answered busy.
  std::chrono::milliseconds turn_wait = std::chrono::seconds(1);
};

struct folder_walk {
  std::uint64_t file_count = 0;
  std::uint64_t size = 0;
  bool stopped_early = false;  // a limit was reached; the counts are partial
};

// The bytes and the number of files below `folder`. Hidden entries (".name") are
// left out; links are never followed; files below a folder named "*.app" add to
// the size but not to the count. A folder or entry that cannot be read is left
// out quietly.
// Keeps every bound of `limits`; "max_bytes" bounds the folders still to walk.
folder_walk folder_tree_size(const std::filesystem::path& folder,
                             const pelmo::session::walk_limits& limits);

}  // namespace pelmo::webui
