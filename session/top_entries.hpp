#pragma once
// The first entry of a torrent's paths in its save path: its folder, or its one
// file. A symbolic link standing there that another user owns is not followed.
// In a download folder others can write (a shared 1777 or group folder), such a
// link sends the torrent's files wherever its owner points it, our home folder
// say; the kernel's protected_symlinks covers only sticky folders, and only where
// it is switched on. A link of our own is our own choice and is followed.
//
// Looking is one lstat per entry. Before the first write the entry is made here
// (a folder, or an empty file) without following anything at its name, so a link
// planted after the look finds the name taken: the engine opens its files by
// path, after us.
//
// Free functions for any thread; one `top_entries` is used by one thread at a time
// (the disk I/O's, on the engine's network thread).
#include <cstddef>
#include <string>
#include <vector>

#include <boost/system/error_code.hpp>
#include <libtorrent/file_storage.hpp>

namespace pelmo::session {

enum class top_state : unsigned char {
  missing,       // nothing there, or it could not be made
  present,       // a folder, a file or a link of our own
  foreign_link,  // a symbolic link another user owns
};

// What stands at `name` in `folder`, a link there not followed (links in `folder`
// itself are: the user chose it).
top_state top_state_at(const std::string& folder, const std::string& name);

// Makes `name` in `folder` (a folder with `as_folder`, else an empty file) when
// nothing is there, never through a link at that name; `folder` is made first when
// missing. What stands there then.
top_state claim_top(const std::string& folder, const std::string& name, bool as_folder);

// The error a torrent stops with when another user's link stands in its place.
boost::system::error_code foreign_link_error();

// The top entries of one torrent as they were last seen.
class top_entries {
 public:
  // Takes the top entries of `files` (pad files and links left out) and looks at
  // each in `save_path`: the first file below another user's link, -1 when none.
  lt::file_index_t look(const lt::file_storage& files, const std::string& save_path);
  // Whether every entry was there when last looked at or made: then writes need
  // nothing more from here.
  bool all_present() const { return m_missing == 0; }
  // Makes the top entry of file `i` when it was missing (see `claim_top`); false
  // when another user's link stands there.
  bool claim(const lt::file_storage& files, lt::file_index_t i, const std::string& save_path);
  // Whether another user's link stands at the top entry of file `i` now.
  bool foreign_now(const lt::file_storage& files, lt::file_index_t i,
                   const std::string& save_path) const;

 private:
  struct entry {
    std::string name;
    bool folder = false;  // files lie below it
    top_state state = top_state::missing;
  };

  std::vector<entry> m_entries;  // mostly one
  std::size_t m_missing = 0;     // entries not present
};

}  // namespace pelmo::session
