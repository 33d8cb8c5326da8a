#pragma once
// The first entry of a torrent's paths in its save path: its folder, or its one
// file. One that another user owns is not used. In a download folder others can
// write (a shared 1777 or group folder), such a link sends the torrent's files
// wherever its owner points it, our home folder say; the kernel's
// protected_symlinks covers only sticky folders, and only where it is switched on.
// Their folder may hold such links, or get them at any time, and their file they
// read and rewrite after we wrote our download into it. Our own entries are our
// own choice and are used, and so are root's: no other user can make them, and a
// file system that keeps no owners (FAT or NTFS mounted for everyone) shows all of
// its entries, ours too, as root's.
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

namespace pelmo::engine {

enum class top_state : unsigned char {
  missing,         // nothing there, or it could not be made
  present,         // a folder, a file or a link of our own (or root's)
  foreign_link,    // a symbolic link another user owns
  foreign_folder,  // a folder another user owns
  foreign_file,    // a file (or anything else but a folder or a link) another user owns
};

// Whether `state` is another user's entry, which is not used.
bool is_foreign(top_state state);

// What stands at `name` in `folder`, a link there not followed (links in `folder`
// itself are: the user chose it).
top_state top_state_at(const std::string& folder, const std::string& name);

// Makes `name` in `folder` (a folder with `as_folder`, else an empty file) when
// nothing is there, never through a link at that name; `folder` is made first when
// missing. What stands there then.
top_state claim_top(const std::string& folder, const std::string& name, bool as_folder);

// The error a torrent stops with when another user's link stands in its place.
boost::system::error_code foreign_link_error();
// The error a torrent stops with when `state` stands in its place: another
// user's link, folder or file; none for any other state.
boost::system::error_code foreign_entry_error(top_state state);

// A file of a torrent below another user's entry, and the error that says so.
struct foreign_top {
  lt::file_index_t file{-1};  // -1: none
  boost::system::error_code why;
  bool none() const { return file == lt::file_index_t(-1); }
};

// The top entries of one torrent as they were last seen.
class top_entries {
 public:
  // Takes the top entries of `files` (pad files and links left out) and looks at
  // each in `save_path`: the first file below another user's entry, none when no
  // file is.
  foreign_top look(const lt::file_storage& files, const std::string& save_path);
  // Whether every entry was there when last looked at or made: then writes need
  // nothing more from here.
  bool all_present() const { return m_missing == 0; }
  // Makes the top entry of file `i` when it was missing (see `claim_top`); the
  // error when another user's entry stands there, else none.
  boost::system::error_code claim(const lt::file_storage& files, lt::file_index_t i,
                                  const std::string& save_path);
  // The error when another user's entry stands at the top entry of file `i` now,
  // else none.
  boost::system::error_code foreign_now(const lt::file_storage& files, lt::file_index_t i,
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

}  // namespace pelmo::engine
