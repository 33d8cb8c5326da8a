/*
 * Builds the four registry validators for a target and runs them to check or repair the file and
 * magnet registration, then mirrors a repair onto the desktop by writing a desktop entry and
 * asking xdg-mime to make it the default. check_associations stops at the first failing location,
 * while register_associations first checks every location, then writes only the broken ones and
 * tracks each one's state. The desktop projection follows the registry pass when something was
 * repaired or another program holds one of our types. Validators are made fresh on each call, so
 * nothing carries over between calls.
 */
#include "platform/associations.hpp"

#include <chrono>
#include <system_error>

#include "platform/association_validators.hpp"
#include "platform/atomic_file.hpp"
#include "platform/desktop_entry.hpp"
#include "session/command_output.hpp"
#include "session/utf_text.hpp"

namespace pelmo::platform {

namespace {

// Each xdg-mime run gets this deadline, so a hung tool holds a check up for at most ten seconds
// per run.
constexpr std::chrono::seconds tool_deadline(10);
const char* const entry_name = "pelmo.desktop";
const char* const torrent_type = "application/x-bittorrent";
const char* const magnet_scheme = "x-scheme-handler/magnet";

// Pairs a validator with the name used in log lines; only register_associations fills in the
// state.
struct entry {
  std::unique_ptr<regkey_validator> validator;
  const char* display_name;
  int state = 0;  // 0 intact, 1 broken, 2 repaired
};

// The order matters to check_associations, which stops at the first failing entry and never checks
// the ones after it.
std::vector<entry> make_validators(const association_target& target,
                                   const std::shared_ptr<spdlog::logger>& log) {
  std::vector<entry> entries;
  entries.push_back({std::make_unique<dot_torrent_validator>(target.executable, log), ".torrent"});
  entries.push_back(
      {std::make_unique<torrent_file_validator>(target.executable, log), "Torrent File"});
  entries.push_back({std::make_unique<magnet_validator>(target.executable, log), "magnet link"});
  entries.push_back({std::make_unique<explorer_fileext_validator>(target.executable, log),
                     "explorer file extension"});
  return entries;
}

// A given run_tool replaces the real process start; the real one's output is thrown away and only
// its success counts.
bool run_tool(const association_target& target, const std::vector<std::string>& argv) {
  if (target.run_tool) return target.run_tool(argv);
  std::string output;
  return pelmo::session::run_command_output(argv, output, tool_deadline);
}

// The desktop's counterpart of the registry locations.
void project_onto_desktop(const association_target& target,
                          const std::shared_ptr<spdlog::logger>& log) {
  const std::string path = association_entry_path();
  // Without a data folder or an executable nothing is written and xdg-mime is not asked, since the
  // entry it would name does not exist.
  if (path.empty() || target.executable.empty()) return;
  const std::string text = "[Desktop Entry]\nType=Application\nName=Pelmora\n" +
                           desktop_exec_line({target.executable, "%u", "/SHELLASSOC"}) +
                           "\nMimeType=application/x-bittorrent;x-scheme-handler/magnet;\n"
                           "NoDisplay=true\nTerminal=false\n";
  std::error_code ec;
  // A failed write returns before xdg-mime, so the default is never pointed at an entry that was
  // not written.
  if (!replace_file_atomically(path, text, ec, 0644)) {
    if (log) log->error("Can't write {} - {}", path, ec.message());
    return;
  }
  // A failing xdg-mime is only logged; the projection never changes what register_associations
  // returns.
  if (!run_tool(target, {"xdg-mime", "default", entry_name, torrent_type, magnet_scheme}) && log)
    log->info("xdg-mime did not take the default handler for torrents");
}

}  // namespace

std::string desktop_handler_elsewhere(const std::shared_ptr<spdlog::logger>& log) {
  for (const char* type : {torrent_type, magnet_scheme}) {
    std::string output;
    if (!pelmo::session::run_command_output({"xdg-mime", "query", "default", type}, output,
                                            tool_deadline))
      continue;  // no answer: the registry alone decides
    // Only the first line of the answer counts, with trailing spaces and carriage returns cut, so
    // "pelmo.desktop \r" still matches our entry.
    std::string handler = output.substr(0, output.find('\n'));
    while (!handler.empty() && (handler.back() == ' ' || handler.back() == '\r'))
      handler.pop_back();
    // An empty answer means no default is set, which is not another program's, so it is skipped.
    if (handler.empty() || handler == entry_name) continue;
    if (log)
      log->info("{} is handled by {} on the desktop", type,
                pelmo::session::printable_log_text(handler));
    // A torrent answer from another program returns before magnet links are asked, so at most two
    // processes start.
    return type;
  }
  return {};
}

std::string association_entry_path() {
  const std::string data = xdg_data_home();
  return data.empty() ? std::string() : data + "/applications/" + entry_name;
}

bool check_associations(const association_target& target,
                        const std::shared_ptr<spdlog::logger>& log) {
  for (auto& e : make_validators(target, log))
    if (!e.validator->check()) return false;
  return true;
}

bool register_associations(const association_target& target,
                           const std::shared_ptr<spdlog::logger>& log) {
  auto entries = make_validators(target, log);
  // Every check runs before any write, so each state describes the registry as found before this
  // repair.
  for (auto& e : entries) e.state = e.validator->check() ? 0 : 1;
  bool repaired = false;
  for (auto& e : entries) {
    if (e.state != 1) continue;
    if (e.validator->write()) {
      e.state = 2;
      repaired = true;
    } else if (log) {
      log->error("Can't restore {} registry entry", e.display_name);
    }
  }
  // Another program holding our types on the desktop is repaired as well.
  if (repaired || !desktop_handler_elsewhere(log).empty()) project_onto_desktop(target, log);
  bool broken = false;
  // A failed write leaves state 1, so states {0, 2, 1, 0} give false; desktop failures do not
  // count.
  for (const auto& e : entries) broken = broken || e.state == 1;
  return !broken;
}

}  // namespace pelmo::platform
