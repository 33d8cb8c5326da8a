#pragma once
// Where a torrent's files would land, against the data folder: downloads never go
// there (a torrent's files would replace the program's own), except the program's
// own downloads in its "updates" folder. Folders are told apart by device and
// inode, not by their path text, so links, ".." and other mounts of the data
// folder are seen through. Where each folder seen lies is remembered, process
// wide, by its device and inode: a folder comes to lie in the data folder only by
// a move that needs write access to it. Thread-safe.
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace pelmo::session {

struct folder_id {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const folder_id& a, const folder_id& b) {
    return a.dev == b.dev && a.ino == b.ino;
  }
  friend bool operator!=(const folder_id& a, const folder_id& b) { return !(a == b); }
};

enum class folder_place : unsigned char { elsewhere, own_downloads, data_folder };

// A folder as it was found.
struct folder_check {
  folder_id id;
  // `data_folder` also when the folder cannot be found and looked at: what cannot
  // be resolved cannot be shown to lie elsewhere.
  folder_place place = folder_place::data_folder;
  // Other users may make or replace entries in it, so a file there may have been
  // swapped for a link since.
  bool shared = true;
};

// The folder `path` names, its links followed; a missing folder counts as the
// last existing one on the way (where it would be made).
folder_check folder_at(const std::string& path);
// The folder a file made at `path` lands in: its links, a link at its end too
// (even one that leads nowhere yet: creating the file creates its target), and
// ".." followed as the kernel follows them.
folder_check landing_folder(const std::string& path);
// The device and inode of the folder at `path` now (links followed); false when
// there is none. One system call: for checks repeated before every access.
bool folder_id_now(const std::string& path, folder_id& id);
// The folder open at `dir` (a descriptor of a folder; O_PATH is enough).
folder_check folder_of_descriptor(int dir);
// Whether `path` has no link at its end: true also when nothing is there.
bool no_link_at(const std::string& path);

// Whether `path` (links resolved) names the data folder itself; false when no
// folder is there.
bool is_data_folder(const std::string& path);
// The answer's text for an auto-load folder refused for that reason: the torrent
// files it finds are deleted once added.
inline constexpr char autoload_dir_is_data_folder_message[] =
    "The auto-load folder can't be the program's data folder";
// Whether sharing the file or folder at `path` (links resolved) would share files
// of the data folder: it is the data folder, lies in it, or is a folder that holds
// it. True also when that cannot be told.
bool shares_data_folder(const std::string& path);

// The first of `files` (paths of files, relative ones from the working folder)
// that lies in the data folder as a file made there would land (see
// `landing_folder`). With `own_download`, files in the own downloads folder are
// no fault. files.size() when none does. A few system calls per file and per
// folder, no more per folder once it was seen.
std::size_t first_inside_data_folder(const std::vector<std::string>& files,
                                     bool own_download = false);

// The data folder's "updates": where the program's own downloads (the background
// update) are saved. Whether `path` (links resolved) lies in it.
std::string own_downloads_dir();
bool inside_own_downloads(const std::string& path);

// Makes the symbolic link `link` with the text `target` when the link and what it
// leads to both lie within `own_folder`, as the file system resolves them when it
// is made; the folders up to the link are made too. True when the link is made,
// or already there with that text; nothing already at `link` is replaced.
bool make_link_within(const std::string& own_folder, const std::string& link,
                      const std::string& target);

}  // namespace pelmo::session
