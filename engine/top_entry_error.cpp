/*
 * Builds the errors a torrent stops with when an entry on the way to its files belongs to another
 * user or others may write, and carries each error's full text inside the error code's int.
 * `error_with` puts the `top_state` in the low three bits and a number from the process-wide
 * `top_entry_texts` table above them. The category's `message` splits the value again and asks the
 * table for the text, falling back to the state's plain text once the table has pushed that text
 * out. The table is a fixed array of slots, refilled least-recently-used first, under one mutex.
 */
#include "engine/top_entry_error.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "session/entry_trust.hpp"

namespace pelmo::engine {

namespace {

// The text without a path, used as the fallback. `foreign_link`, and any value outside the listed
// foreign states, reaches the symbolic-link text after the switch.
std::string plain_text(top_state state) {
  switch (state) {
    case top_state::foreign_folder:
      return "Another user's folder stands where the torrent's files go (not used)";
    case top_state::foreign_file:
      return "Another user's file stands where the torrent's files go (not used)";
    case top_state::open_folder:
      return "A folder other users can write stands where the torrent's files go (not used)";
    case top_state::exposed:
      return "The way to the download folder passes a folder other users can write, who can "
             "replace what follows it (not trusted)";
    case top_state::foreign_link:
    case top_state::missing:
    case top_state::present:
      break;
  }
  return "Another user's symbolic link stands where the torrent's files go (not followed)";
}

// The value's low bits tell the state, the rest number its text.
constexpr int state_bits = 3;
// Three bits give a mask of 7, room for the seven `top_state` values 0 to 6.
constexpr int state_mask = (1 << state_bits) - 1;
// Numbers of texts stay below this, so that a value stays a positive int.
constexpr std::uint32_t number_limit = std::uint32_t(1) << (31 - state_bits);

// Example: value 43 gives number 43 >> 3 = 5 and state 43 & 7 = 3 (`foreign_folder`). If slot 4
// still holds number 5, its text is returned; otherwise the foreign-folder plain text is.
class top_entry_category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "pelmo.top_entry"; }
  std::string message(int value) const override {
    std::string text;
    const auto number = static_cast<std::uint32_t>(value) >> state_bits;
    // `keep` never hands out 0, so number 0 only comes from values `error_with` did not make;
    // those go straight to the plain text.
    if (number != 0 && top_entry_texts::process().find(number, text)) return text;
    return plain_text(static_cast<top_state>(value & state_mask));
  }
};

// A function-local static, so every call returns the same object, and `fault_of` and
// `logged_value` compare errors against it.
const top_entry_category& category() {
  static const top_entry_category one;
  return one;
}

// Numbers stay below 2^28, so shifting by 3 keeps the value a positive int. Example: `open_folder`
// (5) with number 9 gives 9 << 3 | 5 = 77.
boost::system::error_code error_with(top_state state, const std::string& text) {
  const std::uint32_t number = top_entry_texts::process().keep(text);
  return {static_cast<int>(state) | static_cast<int>(number << state_bits), category()};
}

// `path` as one word of a shell's command line.
std::string shell_word(const std::string& path) {
  // Single quotes keep every character literal. A quote inside becomes '\'' (close, escaped quote,
  // reopen), so a'b turns into 'a'\''b'.
  std::string word = "'";
  for (const char c : path) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

// How to mend a folder others may write at `path`: by whom they may. `then` ends
// the text.
std::string open_folder_mend(const std::string& path, const std::string& then) {
  // If lstat fails, everyone is assumed to write the folder, which leads to the generic chmod go-w
  // advice.
  struct stat st {};
  const session::other_writer who =
      ::lstat(path.c_str(), &st) == 0
          ? session::who_else_writes(st, {AT_FDCWD, path.c_str(), false})
          : session::other_writer{session::other_writer::everyone};
  switch (who.kind) {
    case session::other_writer::group:
      return "its group " + session::group_name(who.id) +
             " holds other accounts: make it writable by you alone (chmod g-w) or sticky "
             "(chmod +t)" +
             then;
    case session::other_writer::listed_user:
      return "its access list lets the account " + session::user_name(who.id) +
             " write it: remove that entry (setfacl -x u:" + session::user_name(who.id) + " " +
             shell_word(path) + ") or make the folder sticky (chmod +t)" + then;
    case session::other_writer::listed_group:
      return "its access list lets the group " + session::group_name(who.id) +
             ", which holds other accounts, write it: remove that entry (setfacl -x g:" +
             session::group_name(who.id) + " " + shell_word(path) +
             ") or make the folder sticky (chmod +t)" + then;
    // Covers `everyone` and every other kind, including the case where lstat failed.
    default:
      return "make it writable by you alone (chmod go-w) or sticky (chmod +t)" + then;
  }
}

// The text naming every folder of `paths` (two or more) others may write, and the
// one command that mends them all: in a sticky folder what is ours stays ours.
std::string open_folders_text(const std::vector<std::string>& paths) {
  std::string named;
  // "--" ends chmod's options, so a path starting with '-' is not read as one.
  std::string command = "chmod +t --";
  for (const std::string& path : paths) {
    // Example: /a and /b give "/a, /b" and the command chmod +t -- '/a' '/b'.
    named += (named.empty() ? "" : ", ") + path;
    command += " " + shell_word(path);
  }
  return "Folders other users can write stand where the torrent's files go (not used): " + named +
         "; make them sticky with one command and try again: " + command;
}

// A foreign folder above the save folder gets its own sentence. Every other state gets its plain
// text, then the path, then advice that depends on the state.
std::string text_of(top_state state, const std::string& path, bool above) {
  if (above && state == top_state::foreign_folder)
    return "The way to the download folder passes another account's folder (not used): " + path +
           "; choose a download folder whose folders above it are yours or root's";
  std::string text = plain_text(state) + ": " + path + "; ";
  switch (state) {
    case top_state::foreign_link:
      return text + "remove it or choose another download folder";
    case top_state::open_folder:
      return text + open_folder_mend(path, " and try again");
    case top_state::exposed:
      return text + open_folder_mend(path, ", or choose another download folder");
    default:
      return text + "move it away or choose another download folder";
  }
}

}  // namespace

bool is_foreign(top_state state) {
  return state != top_state::missing && state != top_state::present;
}

boost::system::error_code foreign_entry_error(top_state state, const std::string& path,
                                              bool above) {
  // `missing` and `present` give an empty code and use no table slot.
  if (!is_foreign(state)) return {};
  return error_with(state, text_of(state, path, above));
}

boost::system::error_code open_folders_error(const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  // A single folder gets the per-folder text, with advice based on who else may write it.
  if (paths.size() == 1) return foreign_entry_error(top_state::open_folder, paths.front());
  return error_with(top_state::open_folder, open_folders_text(paths));
}

top_state fault_of(const boost::system::error_code& error) {
  // Errors of any other category map to `present`.
  if (error.category() != category()) return top_state::present;
  return static_cast<top_state>(error.value() & state_mask);
}

int logged_value(const boost::system::error_code& error) {
  if (error.category() != category()) return error.value();
  // Drops the text number, so the error built in the 77 example is logged as 5.
  return error.value() & state_mask;
}

// The clock rises on every call, so a slot's `used` value marks how recently it was kept or read.
std::uint32_t top_entry_texts::keep(const std::string& text) {
  const std::lock_guard<std::mutex> lock(m_mutex);
  ++m_clock;
  const auto found = m_by_text.find(text);
  // Already kept: its use is refreshed and its number returned, so the same text gives the same
  // code.
  if (found != m_by_text.end()) {
    m_slots[found->second].used = m_clock;
    return m_slots[found->second].number;
  }
  // Takes the slot with the smallest `used`. Empty slots have 0, so they fill first, lowest index
  // first, since ties keep the earlier slot.
  std::size_t at = 0;
  for (std::size_t i = 1; i < m_slots.size(); ++i)
    if (m_slots[i].used < m_slots[at].used) at = i;
  slot& one = m_slots[at];
  // Drops the evicted text from the index before the slot takes the new one.
  if (one.number != 0) m_by_text.erase(one.text);
  // Numbered by slot and turn: a number is given again only after `turns` other
  // texts were kept.
  const std::uint32_t turns = (number_limit - 1) / m_slots.size();
  // With 256 slots, turns = (2^28 - 1) / 256 = 1048575. Slot 4 gets number 5 on turn 0 and 261 on
  // turn 1. Since (number - 1) % 256 always gives back the slot, `find` needs no search.
  one.number = static_cast<std::uint32_t>((m_turn++ % turns) * m_slots.size() + at + 1);
  one.text = text;
  one.used = m_clock;
  m_by_text.emplace(text, at);
  return one.number;
}

bool top_entry_texts::find(std::uint32_t number, std::string& out) {
  if (number == 0) return false;
  const std::lock_guard<std::mutex> lock(m_mutex);
  // Example: 261 leads to slot 260 % 256 = 4. If that slot has been reused, its number differs and
  // nothing is found.
  slot& one = m_slots[(number - 1) % m_slots.size()];
  if (one.number != number) return false;
  // A read counts as a use, so a text still being read is not the next one evicted.
  one.used = ++m_clock;
  out = one.text;
  return true;
}

std::size_t top_entry_texts::size() {
  const std::lock_guard<std::mutex> lock(m_mutex);
  return m_by_text.size();
}

top_entry_texts& top_entry_texts::process() {
  // Never destroyed: errors may still be read while the program exits. Bounded.
  static top_entry_texts* const one = new top_entry_texts(process_bound);
  return *one;
}

}  // namespace pelmo::engine
