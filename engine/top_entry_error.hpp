#pragma once
// What stands at an entry on the way to a torrent's files, and the error a
// torrent stops with when it is another user's (or counts as one): its text names
// the entry at fault by its path and says how to mend it.
//
// The text travels with the error: the engine keeps a refused job's error as an
// error code alone (the torrent's error, read back from its status whenever the
// web API lists it; its file error alert, rendered later on the alert thread), so
// the code has to say the text. One category for all of them: its value tells the
// state (`fault_of`) and the text kept for it (`top_entry_texts`); a text pushed
// out of the bounded table leaves the plain text of its state, without the path,
// never another entry's. The same text gives the same code while it is kept.
//
// Free functions for any thread; the table behind them has one mutex.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/system/error_code.hpp>

namespace pelmo::engine {

enum class top_state : unsigned char {
  missing,         // nothing there, or it could not be made
  present,         // a folder, a file or a link of our own (or root's)
  foreign_link,    // a symbolic link another user owns
  foreign_folder,  // a folder another user owns
  foreign_file,    // a file (or anything else but a folder or a link) another user owns
  open_folder,     // a folder of ours (or root's) that others may write
  exposed,  // on the way to the save path, in a folder others may write without the sticky bit
};

// Whether `state` is another user's entry (or counts as one), which is not used.
bool is_foreign(top_state state);

// The error a torrent stops with when `state` stands at `path` (for `exposed`, the
// folder others may write; with `above`, a folder on the way to the save folder):
// its text names the path and how to mend it. None for `missing` and `present`.
boost::system::error_code foreign_entry_error(top_state state, const std::string& path,
                                              bool above = false);
// The error naming every folder of `paths` that others may write (`open_folder`),
// with the one command that mends them all; none when there is none.
boost::system::error_code open_folders_error(const std::vector<std::string>& paths);
// The state an error of `foreign_entry_error` tells; `present` for any other error.
top_state fault_of(const boost::system::error_code& error);
// The number `error` is logged with: the state for an error of ours (its value
// also numbers its text), else its value.
int logged_value(const boost::system::error_code& error);

// The texts the errors above carry, by number: at most `bound` at once, the one
// least lately made or read making room for a new one; a number whose text was
// pushed out finds none (another text never answers for it). Any thread (one
// mutex); the process's table is never destroyed, as errors may still be read
// while the program exits.
class top_entry_texts {
 public:
  explicit top_entry_texts(std::size_t bound) : m_slots(bound) {}
  top_entry_texts(const top_entry_texts&) = delete;
  top_entry_texts& operator=(const top_entry_texts&) = delete;

  // The number of `text`: the one it has while kept, else a new one.
  std::uint32_t keep(const std::string& text);
  // Whether number `number`'s text is still kept, and then the text in `out`.
  bool find(std::uint32_t number, std::string& out);
  // How many texts are kept.
  std::size_t size();

  // The texts the errors of the process carry at most; 256 refused entries
  // named at once, each text about as long as the paths it names.
  static constexpr std::size_t process_bound = 256;
  static top_entry_texts& process();

 private:
  struct slot {
    std::string text;
    std::uint32_t number = 0;  // 0: empty
    std::uint64_t used = 0;    // m_clock when last made or read
  };
  std::mutex m_mutex;
  // Guarded by m_mutex.
  std::vector<slot> m_slots;
  std::unordered_map<std::string, std::size_t> m_by_text;  // slot of each kept text
  std::uint64_t m_clock = 0;
  std::uint32_t m_turn = 0;  // counts the slots' reuses, to number texts apart
};

}  // namespace pelmo::engine
