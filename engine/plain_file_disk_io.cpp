#include "engine/plain_file_disk_io.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <libtorrent/disk_buffer_holder.hpp>
#include <libtorrent/disk_interface.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_flags.hpp>

#include "engine/forwarding_disk_io.hpp"
#include "engine/kept_sources.hpp"
#include "engine/save_path_judge.hpp"
#include "engine/top_entries.hpp"
#include "engine/top_entry_error.hpp"
#include "engine/torrent_id.hpp"
#include "session/data_folder_rule.hpp"
#include "session/path_walk.hpp"
#include "session/thread_checker.hpp"
#include "session/utf_text.hpp"

namespace pelmo::engine {

// The rules on folders, links and syncs that the disk I/O applies.
using session::first_inside_data_folder;
using session::folder_at;
using session::folder_check;
using session::folder_id;
using session::folder_id_now;
using session::folder_part;
using session::folder_place;
using session::inside_own_downloads;
using session::landing_folder;
using session::make_link_within;
using session::no_link_at;

namespace {

// `files` as the engine's storage gets it: every executable attribute taken off,
// and every link entry turned into an empty pad entry, which the storage never
// creates or opens: links are made here, only where they lead within the
// torrent's own folder. The layout type offers no setter, so the copy's own
// entries are changed in place through the accessor the engine marks as internal
// (hence deprecated for callers). Safe: the copy is this function's own value,
// and the three bits changed are read straight from each entry when asked (the
// layout keeps no table derived from them); its names, sizes, offsets and
// hashes, which the storage does index, stay as they were. Building a new
// layout file by file instead would have to carry every one of those over
// (renames, absolute paths, v2 root hashes borrowed from the torrent's buffer).
lt::file_storage storage_layout(const lt::file_storage& files) {
  lt::file_storage copy = files;
  for (const lt::file_index_t i : copy.file_range()) {
    const lt::file_flags_t flags = copy.file_flags(i);
    if (!(flags & (lt::file_storage::flag_executable | lt::file_storage::flag_symlink))) continue;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    auto& entry = const_cast<lt::aux::file_entry&>(copy.internal_at(static_cast<int>(i)));
#pragma GCC diagnostic pop
    entry.executable_attribute = false;
    if (flags & lt::file_storage::flag_symlink) {
      entry.symlink_attribute = false;
      entry.pad_file = true;
    }
  }
  return copy;
}

bool needs_own_layout(const lt::file_storage& files) {
  for (const lt::file_index_t i : files.file_range())
    if (files.file_flags(i) & (lt::file_storage::flag_executable | lt::file_storage::flag_symlink))
      return true;
  return false;
}

bool is_link(const lt::file_storage& files, lt::file_index_t i) {
  return bool(files.file_flags(i) & lt::file_storage::flag_symlink);
}

bool has_link(const lt::file_storage& files) {
  for (const lt::file_index_t i : files.file_range())
    if (is_link(files, i)) return true;
  return false;
}

// The text of link entry `i`, relative to the link's own folder, as the engine
// writes it.
std::string link_text_of(const lt::file_storage& files, lt::file_index_t i) {
  const std::filesystem::path at = std::filesystem::path(files.file_path(i)).parent_path();
  return std::filesystem::path(files.symlink(i)).lexically_relative(at).string();
}

// Where byte `start` of `piece` lies in the torrent's files.
std::int64_t offset_in(const lt::file_storage& files, lt::piece_index_t piece, int start) {
  return static_cast<std::int64_t>(static_cast<int>(piece)) * files.piece_length() + start;
}

// Whether no file of `files` (pad files left out) is left under `save_path`: each
// is known to be missing.
bool none_left(const lt::file_storage& files, const std::string& save_path) {
  for (const lt::file_index_t i : files.file_range()) {
    struct stat st {};
    if (!files.pad_file_at(i) &&
        (::lstat(files.file_path(i, save_path).c_str(), &st) == 0 || errno != ENOENT))
      return false;
  }
  return true;
}

bool faulty(folder_place place, bool own_download) {
  return place == folder_place::data_folder ||
         (place == folder_place::own_downloads && !own_download);
}

class plain_file_disk_io final : public forwarding_disk_io {
 public:
  plain_file_disk_io(lt::io_context& ios, std::unique_ptr<lt::disk_interface> inner,
                     std::shared_ptr<unsynced_files> unsynced,
                     std::shared_ptr<spdlog::logger> logger)
      : forwarding_disk_io(std::move(inner)),
        m_ios(ios),
        m_unsynced(std::move(unsynced)),
        m_logger(std::move(logger)) {}
  ~plain_file_disk_io() override {
    // An entry left here may hold the last reference to its torrent, whose storage
    // holder then calls remove_torrent: the map is empty by then.
    std::map<lt::storage_index_t, storage> left;
    left.swap(m_storages);
  }

  lt::storage_holder new_torrent(const lt::storage_params& p,
                                 const std::shared_ptr<void>& torrent) override {
    on_network_thread();
    // As the engine's own storage does, the entry refers to the torrent's layout
    // (the torrent owns it; the entry keeps the torrent alive) and copies it only
    // once a file is renamed. Only a torrent with an executable file or a link
    // hands the storage a layout of its own, of which the storage keeps a copy.
    const lt::file_storage& layout = p.mapped_files ? *p.mapped_files : p.files;
    storage entry;
    entry.torrent = torrent;
    entry.layout = &layout;
    entry.path = p.path;
    entry.id = p.info_hash;
    entry.own_download = inside_own_downloads(entry.path);
    entry.priorities = p.priorities;
    entry.allocated = p.mode == lt::storage_mode_allocate;
    // Its entries are looked at by the first job that needs them: the engine's
    // check, asked for right after this, which looks at them anyway.
    if (needs_own_layout(layout)) {
      const lt::file_storage own = storage_layout(layout);
      entry.has_links = has_link(layout);
      entry.inner = m_inner->new_torrent(
          lt::storage_params(p.files, &own, p.path, p.mode, p.priorities, p.info_hash), torrent);
    } else {
      entry.inner = m_inner->new_torrent(p, torrent);
    }
    const lt::storage_index_t index = entry.inner;
    m_storages[index] = std::move(entry);
    return lt::storage_holder(index, *this);
  }
  void remove_torrent(lt::storage_index_t s) override {
    const auto found = m_storages.find(s);
    if (found == m_storages.end()) return;
    // The torrent the entry holds may be its last owner: it goes after the map is
    // done with the entry.
    const storage gone = std::move(found->second);
    m_storages.erase(found);
  }
  void async_read(lt::storage_index_t s, const lt::peer_request& r,
                  std::function<void(lt::disk_buffer_holder, const lt::storage_error&)> handler,
                  lt::disk_job_flags_t flags) override {
    on_network_thread();
    if (const auto e = guard(s, lt::operation_t::file_read, r.piece, r.start, r.length))
      return later([h = std::move(handler), e = *e] { h(lt::disk_buffer_holder(), e); });
    engine(s).async_read(s, r, std::move(handler), flags);
  }
  bool async_write(lt::storage_index_t s, const lt::peer_request& r, const char* buf,
                   std::shared_ptr<lt::disk_observer> o,
                   std::function<void(const lt::storage_error&)> handler,
                   lt::disk_job_flags_t flags) override {
    on_network_thread();
    if (const auto e = guard(s, lt::operation_t::file_write, r.piece, r.start, r.length)) {
      later([h = std::move(handler), e = *e] { h(e); });
      return false;
    }
    if (!m_unsynced)
      return engine(s).async_write(s, r, buf, std::move(o), std::move(handler), flags);
    // Listed before the write is handed on: the engine may hash the piece from the
    // bytes still waiting to be written, take it as had and save that before this
    // write's completion runs.
    const unsynced_files::write_ticket ticket = note_writing(s, r);
    try {
      return engine(s).async_write(
          s, r, buf, std::move(o),
          [this, ticket, h = std::move(handler)](const lt::storage_error& e) {
            m_unsynced->done(ticket);
            h(e);
          },
          flags);
    } catch (...) {
      m_unsynced->done(ticket);
      throw;
    }
  }
  void async_hash(
      lt::storage_index_t s, lt::piece_index_t piece, lt::span<lt::sha256_hash> v2,
      lt::disk_job_flags_t flags,
      std::function<void(lt::piece_index_t, const lt::sha1_hash&, const lt::storage_error&)>
          handler) override {
    on_network_thread();
    if (const auto e = guard(s, lt::operation_t::file_read, piece, 0, whole_piece)) {
      const lt::storage_error told = repeated_refusal(s, flags) ? lt::storage_error() : *e;
      return later([h = std::move(handler), piece, told] { h(piece, lt::sha1_hash(), told); });
    }
    engine(s).async_hash(s, piece, v2, flags, std::move(handler));
  }
  void async_hash2(
      lt::storage_index_t s, lt::piece_index_t piece, int offset, lt::disk_job_flags_t flags,
      std::function<void(lt::piece_index_t, const lt::sha256_hash&, const lt::storage_error&)>
          handler) override {
    on_network_thread();
    if (const auto e = guard(s, lt::operation_t::file_read, piece, 0, whole_piece)) {
      const lt::storage_error told = repeated_refusal(s, flags) ? lt::storage_error() : *e;
      return later([h = std::move(handler), piece, told] { h(piece, lt::sha256_hash(), told); });
    }
    engine(s).async_hash2(s, piece, offset, flags, std::move(handler));
  }
  void async_move_storage(
      lt::storage_index_t s, std::string p, lt::move_flags_t flags,
      std::function<void(lt::status_t, const std::string&, const lt::storage_error&)> handler)
      override {
    on_network_thread();
    // Files that would land in the data folder, or come out of it, do not move.
    const auto found = m_storages.find(s);
    if (found == m_storages.end())
      return engine(s).async_move_storage(s, std::move(p), flags, std::move(handler));
    storage& entry = found->second;
    refused_file no = entry.refused = check_all(entry, true);
    if (no.none()) no = {file_in_data_folder(entry.files(), p), denied()};
    top_entries there;
    // The new save path is made here when missing, never through a link.
    if (no.none()) no = as_refused(there.look(entry.files(), p, false, true));
    if (no.none()) no = claim_moved_folders(entry, there, p);
    if (!no.none()) {
      const lt::storage_error e(no.why, no.file, lt::operation_t::file_rename);
      return later([h = std::move(handler), e, old = entry.path] {
        h(lt::status_t::fatal_disk_error, old, e);
      });
    }
    // The links are made again where the files end up.
    remove_links(entry);
    keep_before_move(entry, p);
    engine(s).async_move_storage(
        s, std::move(p), flags,
        [this, s, h = std::move(handler)](lt::status_t st, const std::string& path,
                                          const lt::storage_error& e) {
          const auto it = m_storages.find(s);
          if (it != m_storages.end()) {
            storage& moved = it->second;
            moved.path = path;
            moved.own_download = inside_own_downloads(path);
            moved.refused = check_all(moved, false);
            make_links(moved);
            if (!e) note_moved(moved);
          }
          h(st, path, e);
        });
  }
  void async_check_files(
      lt::storage_index_t s, const lt::add_torrent_params* resume_data,
      lt::aux::vector<std::string, lt::file_index_t> links,
      std::function<void(lt::status_t, const lt::storage_error&)> handler) override {
    on_network_thread();
    const auto found = m_storages.find(s);
    // Only the first check of a new torrent may be answered here: a later one (a
    // recheck) may come while a job it must see is still with the engine, a move
    // onto the files above all, which the engine finishes before it checks.
    bool first = false;
    if (found != m_storages.end()) {
      storage& entry = found->second;
      first = !std::exchange(entry.check_asked, true);
      // Looked at anew: a check also follows a folder or a file that was replaced.
      entry.refused = check_all(entry, true);
      // The engine makes the empty files, and the folders on their way.
      const lt::file_storage& files = entry.files();
      for (const lt::file_index_t i : files.file_range()) {
        if (!entry.refused.none()) break;
        if (files.file_size(i) != 0) continue;
        lt::error_code why = entry.tops.claim(files, i, entry.path);
        if (!why && in_shared_folder(entry, i)) why = own_leaf(entry, i, true);
        if (why) entry.refused = {i, why};
      }
    }
    if (const auto e = refusal(s, lt::operation_t::file_open)) {
      // A torrent's first check fails with the refusal, which tells it at once.
      // Answered as a recheck is, the torrent would tell it at its first hash,
      // once the engine's queue starts it: never when it was added stopped, and
      // half a minute late when the queue missed its round while the network
      // thread was held up. Either way it ends stopped with the error, and a start
      // or a recheck after the mend checks its files.
      if (first)
        return later([h = std::move(handler), e = *e] { h(lt::status_t::fatal_disk_error, e); });
      // A later check (a recheck) that failed would leave the torrent checking for
      // good: the engine starts none for it again, even once the cause is mended,
      // until the program is restarted. It vouches for no piece instead: the engine
      // then hashes them, and the first hash tells the refusal.
      return later([h = std::move(handler)] { h(lt::status_t::need_full_check, {}); });
    }
    if (found != m_storages.end()) {
      // This check sets the engine's storage up, unless it is answered here.
      found->second.storage_unset = first && nothing_to_check(found->second, resume_data, links);
      if (found->second.storage_unset)
        return later([h = std::move(handler)] { h(lt::status_t::no_error, {}); });
    }
    // The links come once the storage made its folders and empty files, as the
    // engine makes them among those.
    engine(s).async_check_files(
        s, resume_data, std::move(links),
        [this, s, h = std::move(handler)](lt::status_t st, const lt::storage_error& e) {
          const auto it = m_storages.find(s);
          if (it != m_storages.end()) make_links(it->second);
          h(st, e);
        });
  }
  void async_rename_file(
      lt::storage_index_t s, lt::file_index_t index, std::string name,
      std::function<void(const std::string&, lt::file_index_t, const lt::storage_error&)> handler)
      override {
    on_network_thread();
    const auto found = m_storages.find(s);
    if (found == m_storages.end())
      return engine(s).async_rename_file(s, index, std::move(name), std::move(handler));
    storage& entry = found->second;
    lt::file_storage renamed = entry.files();
    renamed.rename_file(index, name);
    look_if_needed(entry);
    lt::error_code why = entry.refused.none() ? still_in_place(entry, index) : entry.refused.why;
    if (!why && file_in_data_folder(renamed, entry.path) != lt::file_index_t(-1)) why = denied();
    // The folders on its way are made here, as the engine would make them for us.
    top_entries there;
    if (!why) why = as_refused(there.look(renamed, entry.path)).why;
    if (!why) why = there.claim(renamed, index, entry.path, false);
    if (why) {
      const lt::storage_error e(why, index, lt::operation_t::file_rename);
      return later([h = std::move(handler), e, name, index] { h(name, index, e); });
    }
    // A link is made again at its new place, only if it still leads within.
    if (is_link(entry.files(), index)) remove_links(entry, index);
    engine(s).async_rename_file(
        s, index, std::move(name),
        [this, s, h = std::move(handler)](const std::string& n, lt::file_index_t i,
                                          const lt::storage_error& e) {
          const auto it = m_storages.find(s);
          if (it != m_storages.end()) {
            storage& entry = it->second;
            if (!e) entry.rename(i, n);
            entry.refused = check_all(entry, false);
            make_links(entry);
            if (!e && m_unsynced)
              m_unsynced->relocate(entry.id, i, entry.files().file_path(i, entry.path));
          }
          h(n, i, e);
        });
  }
  void async_delete_files(lt::storage_index_t s, lt::remove_flags_t options,
                          std::function<void(const lt::storage_error&)> handler) override {
    on_network_thread();
    // Deleting goes by path too: it follows a folder replaced by a link.
    const auto found = m_storages.find(s);
    if (found != m_storages.end()) found->second.refused = check_all(found->second, true);
    if (const auto e = refusal(s, lt::operation_t::file_remove))
      return later([h = std::move(handler), e = *e] { h(e); });
    if (found == m_storages.end() || !(options & lt::session::delete_files))
      return engine(s).async_delete_files(s, options, std::move(handler));
    const storage& entry = found->second;
    remove_links(entry);
    // A folder the user put a file of their own in stays, and the engine reports
    // it as the failure of the whole delete: with every file of the torrent gone,
    // the delete did what it was asked. The layout's names lie in the torrent,
    // which the job keeps alive.
    engine(s).async_delete_files(
        s, options,
        [h = std::move(handler), files = entry.files(), path = entry.path,
         torrent = entry.torrent](const lt::storage_error& e) {
          if (e.ec == boost::system::errc::directory_not_empty && none_left(files, path))
            return h(lt::storage_error());
          h(e);
        });
  }
  void async_set_file_priority(
      lt::storage_index_t s, lt::aux::vector<lt::download_priority_t, lt::file_index_t> prio,
      std::function<void(const lt::storage_error&,
                         lt::aux::vector<lt::download_priority_t, lt::file_index_t>)>
          handler) override {
    on_network_thread();
    // A file given a priority is opened for writing: one that had none gets what
    // the engine kept of it apart, in a file it makes.
    const auto found = m_storages.find(s);
    if (found != m_storages.end()) {
      storage& entry = found->second;
      entry.refused = check_all(entry, true);
      const lt::file_storage& files = entry.files();
      for (const lt::file_index_t i : files.file_range()) {
        if (!entry.refused.none() || i >= prio.end_index()) break;
        const bool had =
            i >= entry.priorities.end_index() || entry.priorities[i] != lt::dont_download;
        if (had || prio[i] == lt::dont_download) continue;
        if (const lt::error_code why = entry.tops.claim(files, i, entry.path))
          entry.refused = {i, why};
      }
      entry.priorities = prio;
    }
    if (const auto e = refusal(s, lt::operation_t::file_open))
      return later([h = std::move(handler), prio, e = *e] { h(e, prio); });
    engine(s).async_set_file_priority(s, std::move(prio), std::move(handler));
  }

 private:
  static constexpr std::uint32_t no_folder = std::numeric_limits<std::uint32_t>::max();
  static constexpr int whole_piece = std::numeric_limits<int>::max();

  // A folder files of a torrent lie in, as it was last checked.
  struct checked_folder {
    std::string path;
    folder_id id;  // of the last existing folder on the way while it is missing
    bool shared = true;
  };

  // A file the storage must not touch, and why: the whole torrent is refused.
  struct refused_file {
    lt::file_index_t file{-1};
    lt::error_code why;
    bool none() const { return file == lt::file_index_t(-1); }
  };

  struct storage {
    // The owner of `layout`; declared first, so it goes last.
    std::shared_ptr<void> torrent;
    lt::storage_holder inner;
    const lt::file_storage* layout = nullptr;   // the torrent's, as the storage lays it out
    std::unique_ptr<lt::file_storage> renamed;  // the layout once a file was renamed
    std::string path;
    bool own_download = false;  // saved in the program's own downloads folder
    bool has_links = false;
    lt::sha1_hash id;  // the hash the engine names the torrent's storage by
    // A file that would lie in the data folder or below another user's entry: the
    // storage touches no file.
    refused_file refused;
    // A refused hash job of a check said why; the others asked for with it say
    // nothing more (see `repeated_refusal`).
    bool refusal_told = false;
    // Whether its entries were looked at since the storage was made.
    bool looked = false;
    bool allocated = false;      // its files are made whole at the engine's check
    bool check_asked = false;    // the engine asked for a check of it
    bool storage_unset = false;  // its check was answered here (see `nothing_to_check`)
    top_entries tops;
    // The files' priorities as last given: one raised from none is made.
    lt::aux::vector<lt::download_priority_t, lt::file_index_t> priorities;
    // The folders of its files, and each file's among them (no_folder: a pad
    // entry or a link), for the check before each access.
    std::vector<checked_folder> folders;
    std::vector<std::uint32_t> folder_of;

    const lt::file_storage& files() const { return renamed ? *renamed : *layout; }
    void rename(lt::file_index_t i, const std::string& name) {
      if (!renamed) renamed = std::make_unique<lt::file_storage>(*layout);
      renamed->rename_file(i, name);
    }
  };

  // Every job comes from the engine's network thread, which runs `m_ios`.
  void on_network_thread() const { PELMO_ASSERT_ON(m_ios.get_executor().running_in_this_thread()); }

  static lt::error_code denied() { return lt::error_code(EACCES, lt::generic_category()); }
  static refused_file as_refused(const foreign_top& below) { return {below.file, below.why}; }

  // Makes the folders at `path` (looked at in `there`) that the files of `entry`
  // there now are moved into, as the engine would make them for us; the first file
  // whose way another user's entry stands on.
  static refused_file claim_moved_folders(const storage& entry, top_entries& there,
                                          const std::string& path) {
    const lt::file_storage& files = entry.files();
    for (const lt::file_index_t i : files.file_range()) {
      if (files.pad_file_at(i) || is_link(files, i) || there.all_present()) continue;
      struct stat st {};
      if (::lstat(files.file_path(i, entry.path).c_str(), &st) != 0) continue;
      if (const lt::error_code why = there.claim(files, i, path, false)) return {i, why};
    }
    return {};
  }

  // The first file of the torrent below another user's entry or that would land
  // in the data folder, none when no file is: its top entries and every folder
  // its files lie in are looked at once, and with `leaves` a link at the end of
  // any file too. Notes the folders for `still_in_place`.
  static refused_file check_all(storage& entry, bool leaves) {
    entry.looked = true;
    const lt::file_storage& files = entry.files();
    const foreign_top below = entry.tops.look(files, entry.path, leaves);
    if (!below.none()) return as_refused(below);
    entry.folders.clear();
    entry.folder_of.assign(static_cast<std::size_t>(files.num_files()), no_folder);
    std::unordered_map<std::string, std::uint32_t> index;
    for (const lt::file_index_t i : files.file_range()) {
      if (files.pad_file_at(i) || is_link(files, i)) continue;
      const std::string file = files.file_path(i, entry.path);
      const auto added = index.emplace(folder_part(file), 0);
      if (added.second) {
        const folder_check check = folder_at(added.first->first);
        if (faulty(check.place, entry.own_download)) return {i, denied()};
        added.first->second = static_cast<std::uint32_t>(entry.folders.size());
        entry.folders.push_back({added.first->first, check.id, check.shared});
      }
      entry.folder_of[static_cast<std::size_t>(static_cast<int>(i))] = added.first->second;
      if (leaves && !no_link_at(file) && faulty(landing_folder(file).place, entry.own_download))
        return {i, denied()};
    }
    return {};
  }

  // Why file `i` no longer lands where it was checked to, none while it does: its
  // folder is the same folder (its device and inode, one system call), else it and
  // the top entry are looked at again; in a folder others can write, the top entry
  // is looked at again and a link at the file's end is followed too.
  static lt::error_code still_in_place(storage& entry, lt::file_index_t i, bool writing = false) {
    const std::size_t slot = static_cast<std::size_t>(static_cast<int>(i));
    if (slot >= entry.folder_of.size() || entry.folder_of[slot] == no_folder) return {};
    checked_folder& folder = entry.folders[entry.folder_of[slot]];
    folder_id now;
    if (!folder_id_now(folder.path, now) || now != folder.id) {
      if (const lt::error_code e = entry.tops.foreign_now(entry.files(), i, entry.path)) return e;
      const folder_check check = folder_at(folder.path);
      if (faulty(check.place, entry.own_download)) return denied();
      if (folder_id_now(folder.path, now) && now == check.id) {
        folder.id = check.id;
        folder.shared = check.shared;
      }
    }
    if (!folder.shared) return {};
    // Others may have taken the torrent's place since: its one file, say, swapped
    // for theirs in the same folder.
    if (const lt::error_code e = entry.tops.foreign_now(entry.files(), i, entry.path)) return e;
    if (const lt::error_code e = own_leaf(entry, i, writing)) return e;
    const std::string file = entry.files().file_path(i, entry.path);
    if (no_link_at(file)) return {};
    return faulty(landing_folder(file).place, entry.own_download) ? denied() : lt::error_code();
  }

  // In a folder others may write (a sticky one: any other is refused), the error
  // when the file `i` itself is not ours or root's. With `make`, a missing file is
  // made here first, never through a link at its name: nobody else can rename or
  // remove it there after, and the engine, which opens by path, opens ours.
  static lt::error_code own_leaf(const storage& entry, lt::file_index_t i, bool make) {
    const std::string file = entry.files().file_path(i, entry.path);
    std::string leaf;
    const std::string folder = folder_part(file, &leaf);
    top_state state = top_state_at(folder, leaf);
    if (state == top_state::missing && make) state = claim_top(folder, leaf, false);
    if (state == top_state::open_folder) return {};
    return foreign_entry_error(state, file);
  }

  // Whether the folder file `i` lies in was seen shared (see `own_leaf`).
  static bool in_shared_folder(const storage& entry, lt::file_index_t i) {
    const std::size_t slot = static_cast<std::size_t>(static_cast<int>(i));
    return slot < entry.folder_of.size() && entry.folder_of[slot] != no_folder &&
           entry.folders[entry.folder_of[slot]].shared;
  }

  // A refused torrent is looked at again before each job: once the cause is
  // mended, a start goes on without a recheck. It stopped at its first refused
  // job, so few come. One not looked at yet is looked at first.
  static void look_if_needed(storage& entry) {
    if (!entry.looked || !entry.refused.none()) entry.refused = check_all(entry, true);
  }

  // Whether a refused hash job of a check (`flags` of the check's reads) repeats
  // what another job of it says: the engine asks for many pieces at once, stops
  // the torrent at the first error and would tell each of the others again. The
  // first refused job of those asked for together says why; the others answer a
  // hash that matches no piece, which the stopped torrent leaves unused. The jobs
  // asked for together are all in before any answer runs.
  bool repeated_refusal(lt::storage_index_t s, lt::disk_job_flags_t flags) {
    if (!(flags & lt::disk_interface::volatile_read)) return false;
    const auto found = m_storages.find(s);
    if (found == m_storages.end()) return false;
    if (found->second.refusal_told) return true;
    found->second.refusal_told = true;
    later([this, s] {
      const auto it = m_storages.find(s);
      if (it != m_storages.end()) it->second.refusal_told = false;
    });
    return false;
  }

  // The error of `op` on storage `s` when it touches no file, else none.
  std::optional<lt::storage_error> refusal(lt::storage_index_t s, lt::operation_t op) const {
    const auto found = m_storages.find(s);
    if (found == m_storages.end() || found->second.refused.none()) return {};
    return lt::storage_error(found->second.refused.why, found->second.refused.file, op);
  }

  // As `refusal`, after the files of `length` bytes from `start` in `piece` were
  // checked to still land where they did, and before a write, their top entries
  // made when missing: the first file that fails is refused, and with it the
  // torrent.
  std::optional<lt::storage_error> guard(lt::storage_index_t s, lt::operation_t op,
                                         lt::piece_index_t piece, int start, int length) {
    const auto found = m_storages.find(s);
    if (found == m_storages.end()) return {};
    storage& entry = found->second;
    look_if_needed(entry);
    if (entry.refused.none()) {
      const lt::file_storage& files = entry.files();
      const std::int64_t begin = offset_in(files, piece, start);
      const std::int64_t end = begin + std::min<std::int64_t>(length, files.piece_length());
      if (begin < 0 || begin >= files.total_size()) return {};
      const bool claim = op == lt::operation_t::file_write && !entry.tops.all_present();
      for (lt::file_index_t i = files.file_index_at_offset(begin);
           i < files.end_file() && files.file_offset(i) < end; ++i) {
        lt::error_code why = still_in_place(entry, i, op == lt::operation_t::file_write);
        if (!why && claim) why = entry.tops.claim(files, i, entry.path);
        if (!why) continue;
        entry.refused = {i, why};
        break;
      }
    }
    return refusal(s, op);
  }

  // Makes the torrent's links that lead within its own folder; the others are
  // left out, as the executable attribute is.
  static void make_links(const storage& entry) {
    if (!entry.has_links || !entry.refused.none()) return;
    const lt::file_storage& files = entry.files();
    const std::string own = (std::filesystem::path(entry.path) / files.name()).string();
    const std::string prefix = files.name() + "/";
    bool checked = false;
    for (const lt::file_index_t i : files.file_range()) {
      if (!is_link(files, i) || files.file_path(i).compare(0, prefix.size(), prefix) != 0) continue;
      if (!checked && (is_foreign(top_state_at(entry.path, files.name())) ||
                       faulty(folder_at(own).place, entry.own_download)))
        return;
      checked = true;
      make_link_within(own, files.file_path(i, entry.path), link_text_of(files, i));
    }
  }

  // Takes away the links made for the torrent (only `only` when given): what is
  // there with the text of another is not ours.
  static void remove_links(const storage& entry, lt::file_index_t only = lt::file_index_t(-1)) {
    if (!entry.has_links) return;
    const lt::file_storage& files = entry.files();
    for (const lt::file_index_t i : files.file_range()) {
      if (!is_link(files, i) || (only != lt::file_index_t(-1) && i != only)) continue;
      const std::filesystem::path link = files.file_path(i, entry.path);
      std::error_code ec;
      if (std::filesystem::is_symlink(std::filesystem::symlink_status(link, ec)) &&
          std::filesystem::read_symlink(link, ec).string() == link_text_of(files, i) && !ec)
        std::filesystem::remove(link, ec);
    }
  }

  unsynced_files::write_ticket note_writing(lt::storage_index_t s, const lt::peer_request& r) {
    const auto found = m_storages.find(s);
    if (found == m_storages.end()) return {};
    const storage& entry = found->second;
    const lt::file_storage& files = entry.files();
    const std::int64_t begin = offset_in(files, r.piece, r.start);
    const std::int64_t last = std::min(begin + r.length, files.total_size()) - 1;
    if (begin < 0 || last < begin) return {};
    return m_unsynced->writing(entry.id, files.file_index_at_offset(begin),
                               files.file_index_at_offset(last),
                               [&](lt::file_index_t i) { return files.file_path(i, entry.path); });
  }
  // Each source the engine will copy to another file system gets its kept name
  // (see kept_sources): until the copies are synced, a power cut must not take
  // the only copy. The folders are synced here, on the network thread, once per
  // move: the engine deletes the sources as soon as the job runs.
  void keep_before_move(const storage& entry, const std::string& target) {
    const kept_sources kept = keep_sources(entry.files(), entry.path, target, entry.id);
    if (kept.error == 0 || !m_logger) return;
    const std::string why = std::error_code(kept.error, std::generic_category()).message();
    if (!no_hard_links(kept.error)) {
      m_logger->error("Could not keep [{}] through its move to [{}]: {}",
                      session::printable_log_text(kept.failed), session::printable_log_text(target),
                      why);
    } else if (!std::exchange(m_no_links_told, true)) {
      m_logger->warn(
          "[{}] takes no hard links ({}): files moved from there to another disk are not kept "
          "until their copies are on the disk",
          session::printable_log_text(entry.path), why);
    }
  }

  // Every file at its new place: a move across file systems wrote them all anew.
  void note_moved(const storage& entry) {
    if (!m_unsynced) return;
    const lt::file_storage& files = entry.files();
    for (const lt::file_index_t i : files.file_range())
      if (!files.pad_file_at(i)) m_unsynced->relocate(entry.id, i, files.file_path(i, entry.path));
  }

  // Whether the engine's check of `entry` would find nothing and leave nothing on
  // the disk: no piece claimed, no file and no part file there, no empty file or
  // link to make, no file made whole, no file taken from another torrent. Its
  // answer then is "no error", and its storage is set up by the first job handed
  // to the engine (see `engine`), as it would have been by the check: adds by the
  // thousand then cost the engine's disk threads nothing until a torrent has files.
  static bool nothing_to_check(const storage& entry, const lt::add_torrent_params* resume_data,
                               const lt::aux::vector<std::string, lt::file_index_t>& links) {
    if (entry.allocated || entry.has_links || !links.empty()) return false;
    if (resume_data != nullptr &&
        (!resume_data->have_pieces.empty() || (resume_data->flags & lt::torrent_flags::seed_mode)))
      return false;
    const lt::file_storage& files = entry.files();
    for (const lt::file_index_t i : files.file_range())
      if (!files.pad_file_at(i) && files.file_size(i) == 0) return false;
    struct stat st {};
    const std::string part = entry.path + "/" + part_file_name(entry.id);
    return none_left(files, entry.path) && ::lstat(part.c_str(), &st) != 0 && errno == ENOENT;
  }

  // The engine's disk I/O for a job on storage `s`: every job handed on goes
  // through here, so a storage whose check was answered here is first set up by
  // the engine's own check, which the engine runs before the job. (The jobs the
  // base hands on as they are, releases, stops and cleared pieces, need no
  // storage set up.)
  lt::disk_interface& engine(lt::storage_index_t s) {
    const auto found = m_storages.find(s);
    if (found != m_storages.end() && std::exchange(found->second.storage_unset, false))
      m_inner->async_check_files(s, nullptr, {}, [](lt::status_t, const lt::storage_error&) {});
    return *m_inner;
  }

  // Answers a job later, on the network thread, as the engine's own disk I/O does.
  template <typename Handler>
  void later(Handler&& handler) {
    lt::post(m_ios, std::forward<Handler>(handler));
  }

  lt::io_context& m_ios;
  std::shared_ptr<unsynced_files> m_unsynced;
  std::shared_ptr<spdlog::logger> m_logger;  // may be null
  bool m_no_links_told = false;              // a file system without hard links was logged
  // The engine's disk I/O, in the base, goes after the storages.
  std::map<lt::storage_index_t, storage> m_storages;
};

}  // namespace

lt::disk_io_constructor_type plain_file_disk_io_constructor(
    std::shared_ptr<unsynced_files> unsynced, lt::disk_io_constructor_type inner,
    std::shared_ptr<spdlog::logger> logger) {
  if (!inner) inner = lt::default_disk_io_constructor;
  return [unsynced, inner, logger](lt::io_context& ios, const lt::settings_interface& settings,
                                   lt::counters& counters) -> std::unique_ptr<lt::disk_interface> {
    return std::make_unique<plain_file_disk_io>(ios, inner(ios, settings, counters), unsynced,
                                                logger);
  };
}

lt::file_index_t file_in_data_folder(const lt::file_storage& files, const std::string& save_path) {
  std::vector<std::string> paths;
  std::vector<lt::file_index_t> indexes;
  for (const lt::file_index_t i : files.file_range()) {
    if (files.pad_file_at(i) || is_link(files, i)) continue;
    paths.push_back(files.file_path(i, save_path));
    indexes.push_back(i);
  }
  const std::size_t first = first_inside_data_folder(paths, inside_own_downloads(save_path));
  return first < indexes.size() ? indexes[first] : lt::file_index_t(-1);
}

std::string part_file_name(const lt::sha1_hash& id) { return "." + info_hash_hex(id) + ".parts"; }

}  // namespace pelmo::engine
