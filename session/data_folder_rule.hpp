#pragma once
// Where a torrent's files would land, against the data folder: downloads never go
// there (a torrent's files would replace the program's own), except the program's
// own downloads in its "updates" folder. Thread-safe (reads the environment and
// the file system).
#include <cstddef>
#include <string>
#include <vector>

// The first of `files` (paths of files, relative ones from the working folder)
// that lies in the data folder as a file made there would land: links resolved,
// a link at the end followed even when its target does not exist yet. With
// `own_download`, files in the own downloads folder are no fault. files.size()
// when none does. A few file-system calls per file and per folder.
std::size_t first_inside_data_folder(const std::vector<std::string>& files,
                                     bool own_download = false);

// The data folder's "updates": where the program's own downloads (the background
// update) are saved. Whether `path` (links resolved) lies in it.
std::string own_downloads_dir();
bool inside_own_downloads(const std::string& path);
