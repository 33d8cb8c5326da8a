#include "session/plain_file_disk_io.hpp"

#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <libtorrent/disk_buffer_holder.hpp>
#include <libtorrent/disk_interface.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/session.hpp>

#include "session/data_folder_rule.hpp"

namespace {

// `files` with every executable attribute taken off. The layout type offers no
// setter, so the copy's own entry is changed in place.
lt::file_storage without_executable(const lt::file_storage& files) {
  lt::file_storage copy = files;
  for (const lt::file_index_t i : copy.file_range()) {
    if (!(copy.file_flags(i) & lt::file_storage::flag_executable)) continue;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    const_cast<lt::aux::file_entry&>(copy.internal_at(static_cast<int>(i))).executable_attribute =
        false;
#pragma GCC diagnostic pop
  }
  return copy;
}

bool has_executable(const lt::file_storage& files) {
  for (const lt::file_index_t i : files.file_range())
    if (files.file_flags(i) & lt::file_storage::flag_executable) return true;
  return false;
}

class plain_file_disk_io final : public lt::disk_interface {
 public:
  plain_file_disk_io(lt::io_context& ios, std::unique_ptr<lt::disk_interface> inner)
      : m_ios(ios), m_inner(std::move(inner)) {}
  ~plain_file_disk_io() override {
    // An entry left here may hold the last reference to its torrent, whose storage
    // holder then calls remove_torrent: the map is empty by then.
    std::map<lt::storage_index_t, storage> left;
    left.swap(m_storages);
  }

  lt::storage_holder new_torrent(const lt::storage_params& p,
                                 const std::shared_ptr<void>& torrent) override {
    // As the engine's own storage does, the entry refers to the torrent's layout
    // (the torrent owns it; the entry keeps the torrent alive) and copies it only
    // once a file is renamed. Only a torrent with an executable file hands the
    // storage a stripped layout, of which the storage keeps its own copy.
    const lt::file_storage& layout = p.mapped_files ? *p.mapped_files : p.files;
    storage entry;
    entry.torrent = torrent;
    entry.layout = &layout;
    entry.path = p.path;
    entry.refused = file_in_data_folder(layout, entry.path);
    if (has_executable(layout)) {
      const lt::file_storage plain = without_executable(layout);
      entry.inner = m_inner->new_torrent(
          lt::storage_params(p.files, &plain, p.path, p.mode, p.priorities, p.info_hash), torrent);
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
    if (const auto e = refusal(s, lt::operation_t::file_read))
      return later([h = std::move(handler), e = *e] { h(lt::disk_buffer_holder(), e); });
    m_inner->async_read(s, r, std::move(handler), flags);
  }
  bool async_write(lt::storage_index_t s, const lt::peer_request& r, const char* buf,
                   std::shared_ptr<lt::disk_observer> o,
                   std::function<void(const lt::storage_error&)> handler,
                   lt::disk_job_flags_t flags) override {
    if (const auto e = refusal(s, lt::operation_t::file_write)) {
      later([h = std::move(handler), e = *e] { h(e); });
      return false;
    }
    return m_inner->async_write(s, r, buf, std::move(o), std::move(handler), flags);
  }
  void async_hash(
      lt::storage_index_t s, lt::piece_index_t piece, lt::span<lt::sha256_hash> v2,
      lt::disk_job_flags_t flags,
      std::function<void(lt::piece_index_t, const lt::sha1_hash&, const lt::storage_error&)>
          handler) override {
    if (const auto e = refusal(s, lt::operation_t::file_read))
      return later([h = std::move(handler), piece, e = *e] { h(piece, lt::sha1_hash(), e); });
    m_inner->async_hash(s, piece, v2, flags, std::move(handler));
  }
  void async_hash2(
      lt::storage_index_t s, lt::piece_index_t piece, int offset, lt::disk_job_flags_t flags,
      std::function<void(lt::piece_index_t, const lt::sha256_hash&, const lt::storage_error&)>
          handler) override {
    if (const auto e = refusal(s, lt::operation_t::file_read))
      return later([h = std::move(handler), piece, e = *e] { h(piece, lt::sha256_hash(), e); });
    m_inner->async_hash2(s, piece, offset, flags, std::move(handler));
  }
  void async_move_storage(
      lt::storage_index_t s, std::string p, lt::move_flags_t flags,
      std::function<void(lt::status_t, const std::string&, const lt::storage_error&)> handler)
      override {
    // Files that would land in the data folder, or come out of it, do not move.
    const auto found = m_storages.find(s);
    if (found == m_storages.end())
      return m_inner->async_move_storage(s, std::move(p), flags, std::move(handler));
    storage& entry = found->second;
    const lt::file_index_t there = file_in_data_folder(entry.files(), p);
    const lt::file_index_t file = entry.refused != lt::file_index_t(-1) ? entry.refused : there;
    if (file != lt::file_index_t(-1)) {
      const lt::storage_error e(denied(), file, lt::operation_t::file_rename);
      return later([h = std::move(handler), e, old = entry.path] {
        h(lt::status_t::fatal_disk_error, old, e);
      });
    }
    m_inner->async_move_storage(
        s, std::move(p), flags,
        [this, s, h = std::move(handler)](lt::status_t st, const std::string& path,
                                          const lt::storage_error& e) {
          const auto it = m_storages.find(s);
          if (it != m_storages.end()) it->second.path = path;
          h(st, path, e);
        });
  }
  void async_release_files(lt::storage_index_t s, std::function<void()> handler) override {
    m_inner->async_release_files(s, std::move(handler));
  }
  void async_check_files(
      lt::storage_index_t s, const lt::add_torrent_params* resume_data,
      lt::aux::vector<std::string, lt::file_index_t> links,
      std::function<void(lt::status_t, const lt::storage_error&)> handler) override {
    if (const auto e = refusal(s, lt::operation_t::file_open))
      return later([h = std::move(handler), e = *e] { h(lt::status_t::fatal_disk_error, e); });
    m_inner->async_check_files(s, resume_data, std::move(links), std::move(handler));
  }
  void async_stop_torrent(lt::storage_index_t s, std::function<void()> handler) override {
    m_inner->async_stop_torrent(s, std::move(handler));
  }
  void async_rename_file(
      lt::storage_index_t s, lt::file_index_t index, std::string name,
      std::function<void(const std::string&, lt::file_index_t, const lt::storage_error&)> handler)
      override {
    const auto found = m_storages.find(s);
    if (found == m_storages.end())
      return m_inner->async_rename_file(s, index, std::move(name), std::move(handler));
    storage& entry = found->second;
    lt::file_storage renamed = entry.files();
    renamed.rename_file(index, name);
    if (entry.refused != lt::file_index_t(-1) ||
        file_in_data_folder(renamed, entry.path) != lt::file_index_t(-1)) {
      const lt::storage_error e(denied(), index, lt::operation_t::file_rename);
      return later([h = std::move(handler), e, name, index] { h(name, index, e); });
    }
    m_inner->async_rename_file(
        s, index, std::move(name),
        [this, s, h = std::move(handler)](const std::string& n, lt::file_index_t i,
                                          const lt::storage_error& e) {
          const auto it = m_storages.find(s);
          if (!e && it != m_storages.end()) it->second.rename(i, n);
          h(n, i, e);
        });
  }
  void async_delete_files(lt::storage_index_t s, lt::remove_flags_t options,
                          std::function<void(const lt::storage_error&)> handler) override {
    if (const auto e = refusal(s, lt::operation_t::file_remove))
      return later([h = std::move(handler), e = *e] { h(e); });
    m_inner->async_delete_files(s, options, std::move(handler));
  }
  void async_set_file_priority(
      lt::storage_index_t s, lt::aux::vector<lt::download_priority_t, lt::file_index_t> prio,
      std::function<void(const lt::storage_error&,
                         lt::aux::vector<lt::download_priority_t, lt::file_index_t>)>
          handler) override {
    // A file given a priority is opened for writing.
    if (const auto e = refusal(s, lt::operation_t::file_open))
      return later([h = std::move(handler), prio, e = *e] { h(e, prio); });
    m_inner->async_set_file_priority(s, std::move(prio), std::move(handler));
  }
  void async_clear_piece(lt::storage_index_t s, lt::piece_index_t index,
                         std::function<void(lt::piece_index_t)> handler) override {
    m_inner->async_clear_piece(s, index, std::move(handler));
  }
  void update_stats_counters(lt::counters& c) const override { m_inner->update_stats_counters(c); }
  std::vector<lt::open_file_state> get_status(lt::storage_index_t s) const override {
    return m_inner->get_status(s);
  }
  void abort(bool wait) override { m_inner->abort(wait); }
  void submit_jobs() override { m_inner->submit_jobs(); }
  void settings_updated() override { m_inner->settings_updated(); }

 private:
  struct storage {
    // The owner of `layout`; declared first, so it goes last.
    std::shared_ptr<void> torrent;
    lt::storage_holder inner;
    const lt::file_storage* layout = nullptr;   // the torrent's, as the storage lays it out
    std::unique_ptr<lt::file_storage> renamed;  // the layout once a file was renamed
    std::string path;
    // A file that would lie in the data folder: the storage touches no file.
    lt::file_index_t refused{-1};

    const lt::file_storage& files() const { return renamed ? *renamed : *layout; }
    void rename(lt::file_index_t i, const std::string& name) {
      if (!renamed) renamed = std::make_unique<lt::file_storage>(*layout);
      renamed->rename_file(i, name);
    }
  };

  static lt::error_code denied() { return lt::error_code(EACCES, lt::generic_category()); }

  // The error of `op` on storage `s` when it touches no file, else none.
  std::optional<lt::storage_error> refusal(lt::storage_index_t s, lt::operation_t op) const {
    const auto found = m_storages.find(s);
    if (found == m_storages.end() || found->second.refused == lt::file_index_t(-1)) return {};
    return lt::storage_error(denied(), found->second.refused, op);
  }

  // Answers a job later, on the network thread, as the engine's own disk I/O does.
  template <typename Handler>
  void later(Handler&& handler) {
    lt::post(m_ios, std::forward<Handler>(handler));
  }

  lt::io_context& m_ios;
  std::unique_ptr<lt::disk_interface> m_inner;
  // Declared after the engine's disk I/O: the storages go first.
  std::map<lt::storage_index_t, storage> m_storages;
};

}  // namespace

lt::disk_io_constructor_type plain_file_disk_io_constructor() {
  return [](lt::io_context& ios, const lt::settings_interface& settings,
            lt::counters& counters) -> std::unique_ptr<lt::disk_interface> {
    return std::make_unique<plain_file_disk_io>(
        ios, lt::default_disk_io_constructor(ios, settings, counters));
  };
}

lt::file_index_t file_in_data_folder(const lt::file_storage& files, const std::string& save_path) {
  std::vector<std::string> paths;
  std::vector<lt::file_index_t> indexes;
  for (const lt::file_index_t i : files.file_range()) {
    if (files.pad_file_at(i)) continue;
    paths.push_back(files.file_path(i, save_path));
    indexes.push_back(i);
  }
  const std::size_t first = first_inside_data_folder(paths, inside_own_downloads(save_path));
  return first < indexes.size() ? indexes[first] : lt::file_index_t(-1);
}
