#pragma once
// The one way torrents enter the session: every adder (web API, auto-load folder,
// command line) hands its add parameters to a torrent_adder, which makes the
// torrent restorable before the engine sees it; a user's stop, start or recheck,
// a removal, and an add by URL whose file is still being fetched, are written
// through it too. Callable from any thread.
#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/session.hpp>

#include "session/data_paths.hpp"
#include "session/system_info.hpp"
#include "storage/torrent_tags.hpp"

namespace pelmo::storage {

// The error of an add refused while the files of the same torrent, removed with
// them, are being deleted: added now, it would find them half gone and claim what
// it no longer has.
class deletes_running_category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "pelmo.deletes_running"; }
  std::string message(int) const override {
    return "The files of this torrent are still being deleted after its removal: add it again "
           "once they are gone";
  }
};
inline lt::error_code deletes_running_error() {
  static const deletes_running_category category;
  return lt::error_code(1, category);
}

// The error of an add whose save path runs through a file: no folder can be made
// there (`session::file_on_folder_way` names it).
class file_on_save_path_category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "pelmo.file_on_save_path"; }
  std::string message(int) const override {
    return "A file stands where a folder of the download folder's path is needed";
  }
};
inline lt::error_code file_on_save_path_error() {
  static const file_on_save_path_category category;
  return lt::error_code(1, category);
}
// The refusal of `save_path` for that reason, naming the file and the mend; empty
// when no file stands on its way.
inline std::string file_on_save_path_text(const std::string& save_path) {
  const std::string file = session::file_on_folder_way(save_path);
  if (file.empty()) return {};
  return file_on_save_path_error().message() + ": " + file +
         "; move it or choose another download folder";
}

class torrent_adder {
 public:
  // Stores the torrent, then adds it asynchronously. False (with `ec`) when it
  // could not be stored, or its files are still being deleted after its removal
  // (`deletes_running_error`): nothing was added and the caller must report a
  // failure.
  virtual bool add_torrent(lt::add_torrent_params params, lt::error_code& ec) = 0;
  // Writes the flags of `mask` as `flags` into the stored torrent `id` at once, so
  // that a crash before the engine's next resume data keeps a stop or a start.
  virtual void keep_flags(const lt::sha1_hash& id, lt::torrent_flags_t flags,
                          lt::torrent_flags_t mask) = 0;
  // Stores at once that the stored torrent `h` (`id`), whose recheck was just
  // asked for, holds no pieces until checked, then asks the engine for its state:
  // the engine checks a stopped torrent only once it starts and does not count the
  // recheck as a change, so its stored pieces would come back at the next start.
  virtual void keep_recheck(const lt::sha1_hash& id, const lt::torrent_handle& h) = 0;
  // Deletes the stored torrent `id` at once, ahead of its removal, so that a crash
  // finds it gone; with `files` (they are deleted) it is marked so instead, and
  // goes once their deletes are on the disk: a crash before finds it marked, and
  // the next start deletes what is left of them. Later resume data of it is not
  // stored. False (logged) when the row could not be deleted or marked: its files
  // must stay.
  virtual bool drop_stored(const lt::sha1_hash& id, bool files = true) = 0;
  // The engine is told to delete the files of `id`, dropped with them: until it
  // reports them deleted, an add of it is refused (`deletes_running_error`).
  virtual void deletes_starting(const lt::sha1_hash& id) {}
  // Notes in the stored torrent `id` the folder its files are being moved to, so
  // that a crash after they left the stored one still finds them.
  virtual void note_move(const lt::sha1_hash& id, const std::string& target) = 0;
  // Whether a move of `id` noted with note_move still runs, to a folder other than
  // `target`: the row keeps one move, so a second one is refused until it ends.
  virtual bool moving_elsewhere(const lt::sha1_hash& id, const std::string& target) {
    return false;
  }

  // An add by URL answered before its torrent file arrived: kept until the torrent
  // is stored or the add failed, so that the next start fetches it again.
  struct pending_url {
    std::int64_t id = 0;
    std::string url;
    torrent_tag tag{};
  };
  // The kept add's id; 0 (with `ec`) when it could not be kept.
  virtual std::int64_t keep_pending_url(const std::string& url, torrent_tag tag,
                                        lt::error_code& ec) = 0;
  virtual void forget_pending_url(std::int64_t id) = 0;
  // What the last run left, oldest first.
  virtual std::vector<pending_url> pending_urls() = 0;

 protected:
  ~torrent_adder() = default;
};

// Adds through `adder`. A save path that runs through a file is refused
// (`file_on_save_path_error`), one inside the data folder too (permission denied).
inline bool add_torrent_to(torrent_adder& adder, lt::add_torrent_params params,
                           lt::error_code& ec) {
  if (!session::file_on_folder_way(params.save_path).empty()) {
    ec = file_on_save_path_error();
    return false;
  }
  if (session::inside_data_folder(params.save_path)) {
    ec = lt::error_code(EACCES, lt::generic_category());
    return false;
  }
  return adder.add_torrent(std::move(params), ec);
}

// Removes `h` (the torrent `id`) with its files; the stored torrent goes first.
// When it cannot, the torrent is removed and its files stay; false then.
inline bool remove_with_files(torrent_adder& adder, lt::session& ses, const lt::torrent_handle& h,
                              const lt::sha1_hash& id) {
  if (!adder.drop_stored(id)) {
    ses.remove_torrent(h);
    return false;
  }
  adder.deletes_starting(id);
  ses.remove_torrent(h, lt::session::delete_files);
  return true;
}

// Removes `h` (the torrent `id`), keeping its files; its stored torrent goes
// first, so that the removal holds once it is answered.
inline void remove_keeping_files(torrent_adder& adder, lt::session& ses,
                                 const lt::torrent_handle& h, const lt::sha1_hash& id) {
  adder.drop_stored(id, false);
  ses.remove_torrent(h);
}

}  // namespace pelmo::storage
