// Test tool: makes a v1-only .torrent of a file or folder and prints its info-hash.
//   make_torrent <content> <out.torrent> [tracker-url] [piece-size]
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <libtorrent/create_torrent.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/torrent_info.hpp>

#include "engine/torrent_id.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: make_torrent <content> <out.torrent> [tracker] [piece-size]\n");
    return 2;
  }
  std::string content = argv[1];
  lt::file_storage fs;
  // add_files takes either one file or a folder, and for a folder it adds every file beneath it.
  lt::add_files(fs, content);
  // A piece size of 0 lets libtorrent choose one from the total size. A fourth argument sets the
  // size itself.
  int piece_size = argc > 4 ? std::stoi(argv[4]) : 0;
  lt::create_torrent t(fs, piece_size, lt::create_torrent::v1_only);
  if (argc > 3 && *argv[3]) t.add_tracker(argv[3]);
  // add_files names the files from the content's last path part, so the hashes are read from its
  // parent folder. For "/tmp/data/x" the parent is "/tmp/data". For a bare "x" there is no slash,
  // substr gives back the whole name, and "." is used instead.
  std::string parent = content.substr(0, content.find_last_of('/'));
  if (parent == content) parent = ".";
  lt::set_piece_hashes(t, parent);
  std::vector<char> buf;
  lt::bencode(std::back_inserter(buf), t.generate());
  std::ofstream(argv[2], std::ios::binary)
      .write(buf.data(), static_cast<std::streamsize>(buf.size()));
  // The info-hash is taken from the bytes just written, so the printed hash matches the file on
  // disk.
  lt::torrent_info ti(buf, lt::from_span);
  std::printf("%s\n",
              pelmo::engine::info_hash_hex(pelmo::engine::torrent_id(ti.info_hashes())).c_str());
  return 0;
}
