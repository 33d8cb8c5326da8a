/*
 * Passes every call of the engine's disk interface unchanged to an owned inner disk I/O. A derived
 * class overrides only the jobs it changes and reaches the rest through m_inner. Storage indices,
 * buffers, flags and handlers all pass through as given, so results come back from the inner disk
 * I/O exactly as it produces them.
 */
#pragma once
// A disk I/O that hands every job to another one: the base of the disk I/Os that
// change a few jobs of the engine's and leave the rest as they are.
// Threads: the engine's rules (every call on its network thread).
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <libtorrent/disk_buffer_holder.hpp>
#include <libtorrent/disk_interface.hpp>

namespace pelmo::engine {

class forwarding_disk_io : public lt::disk_interface {
 public:
  // Takes ownership of `inner`. Every method dereferences m_inner without a check, so it must not
  // be null.
  explicit forwarding_disk_io(std::unique_ptr<lt::disk_interface> inner)
      : m_inner(std::move(inner)) {}

  // The storage holder and index come from the inner disk I/O. Every later job names storage by
  // that same index.
  lt::storage_holder new_torrent(const lt::storage_params& p,
                                 const std::shared_ptr<void>& torrent) override {
    return m_inner->new_torrent(p, torrent);
  }
  void remove_torrent(lt::storage_index_t s) override { m_inner->remove_torrent(s); }
  void async_read(lt::storage_index_t s, const lt::peer_request& r,
                  std::function<void(lt::disk_buffer_holder, const lt::storage_error&)> handler,
                  lt::disk_job_flags_t flags) override {
    // The handler is moved on, so only the inner disk I/O ever calls it back.
    m_inner->async_read(s, r, std::move(handler), flags);
  }
  bool async_write(lt::storage_index_t s, const lt::peer_request& r, const char* buf,
                   std::shared_ptr<lt::disk_observer> o,
                   std::function<void(const lt::storage_error&)> handler,
                   lt::disk_job_flags_t flags) override {
    // Both the inner result (whether the engine must wait before more writes) and the observer it
    // may notify later pass through unchanged.
    return m_inner->async_write(s, r, buf, std::move(o), std::move(handler), flags);
  }
  void async_hash(
      lt::storage_index_t s, lt::piece_index_t piece, lt::span<lt::sha256_hash> v2,
      lt::disk_job_flags_t flags,
      std::function<void(lt::piece_index_t, const lt::sha1_hash&, const lt::storage_error&)>
          handler) override {
    // The inner disk I/O fills the caller's `v2` span with block hashes, because the span refers
    // to the engine's storage and is not copied.
    m_inner->async_hash(s, piece, v2, flags, std::move(handler));
  }
  void async_hash2(
      lt::storage_index_t s, lt::piece_index_t piece, int offset, lt::disk_job_flags_t flags,
      std::function<void(lt::piece_index_t, const lt::sha256_hash&, const lt::storage_error&)>
          handler) override {
    m_inner->async_hash2(s, piece, offset, flags, std::move(handler));
  }
  void async_move_storage(
      lt::storage_index_t s, std::string p, lt::move_flags_t flags,
      std::function<void(lt::status_t, const std::string&, const lt::storage_error&)> handler)
      override {
    m_inner->async_move_storage(s, std::move(p), flags, std::move(handler));
  }
  void async_release_files(lt::storage_index_t s, std::function<void()> handler) override {
    m_inner->async_release_files(s, std::move(handler));
  }
  void async_check_files(
      lt::storage_index_t s, const lt::add_torrent_params* resume_data,
      lt::aux::vector<std::string, lt::file_index_t> links,
      std::function<void(lt::status_t, const lt::storage_error&)> handler) override {
    m_inner->async_check_files(s, resume_data, std::move(links), std::move(handler));
  }
  void async_stop_torrent(lt::storage_index_t s, std::function<void()> handler) override {
    m_inner->async_stop_torrent(s, std::move(handler));
  }
  void async_rename_file(
      lt::storage_index_t s, lt::file_index_t index, std::string name,
      std::function<void(const std::string&, lt::file_index_t, const lt::storage_error&)> handler)
      override {
    m_inner->async_rename_file(s, index, std::move(name), std::move(handler));
  }
  void async_delete_files(lt::storage_index_t s, lt::remove_flags_t options,
                          std::function<void(const lt::storage_error&)> handler) override {
    m_inner->async_delete_files(s, options, std::move(handler));
  }
  void async_set_file_priority(
      lt::storage_index_t s, lt::aux::vector<lt::download_priority_t, lt::file_index_t> prio,
      std::function<void(const lt::storage_error&,
                         lt::aux::vector<lt::download_priority_t, lt::file_index_t>)>
          handler) override {
    m_inner->async_set_file_priority(s, std::move(prio), std::move(handler));
  }
  void async_clear_piece(lt::storage_index_t s, lt::piece_index_t index,
                         std::function<void(lt::piece_index_t)> handler) override {
    m_inner->async_clear_piece(s, index, std::move(handler));
  }
  // Stats and status describe the inner disk I/O's state, since this class keeps none of its own.
  void update_stats_counters(lt::counters& c) const override { m_inner->update_stats_counters(c); }
  std::vector<lt::open_file_state> get_status(lt::storage_index_t s) const override {
    return m_inner->get_status(s);
  }
  // With `wait`, this returns only once the inner one has finished aborting.
  void abort(bool wait) override { m_inner->abort(wait); }
  // The engine calls this after queuing jobs. Without passing it on, jobs queued in the inner disk
  // I/O could sit unissued.
  void submit_jobs() override { m_inner->submit_jobs(); }
  void settings_updated() override { m_inner->settings_updated(); }

 protected:
  // Declared in the base: whatever a derived disk I/O keeps goes before it.
  std::unique_ptr<lt::disk_interface> m_inner;
};

}  // namespace pelmo::engine
