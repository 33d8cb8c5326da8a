#pragma once
// Stops a torrent whose files on disk no longer match its resume data, so that it
// is not checked into a fresh download, and keeps why.
//
// Threads: missing_files_aborter is an engine plugin: the session owns it and
// calls it on its network thread, and the job it posts runs there too.
// missing_files_record may be called from any thread; its mutex guards the map.
#include <map>
#include <memory>
#include <mutex>

#include <spdlog/logger.h>
#include <libtorrent/alert.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/extensions.hpp>
#include <libtorrent/io_context.hpp>
#include <libtorrent/operations.hpp>
#include <libtorrent/session_handle.hpp>
#include <libtorrent/sha1_hash.hpp>

namespace pelmo::storage {

// The torrents stopped because their files no longer match their resume data,
// with the reason. The engine has no public way to put a torrent into its error
// state, so this record is what shows the error until the user starts the torrent
// again or removes it.
class missing_files_record {
 public:
  void set(const lt::sha1_hash& id, const lt::error_code& ec);
  void clear(const lt::sha1_hash& id);
  // The reason the torrent was stopped; clear when it was not.
  lt::error_code error_of(const lt::sha1_hash& id) const;

 private:
  mutable std::mutex m_mutex;
  std::map<lt::sha1_hash, lt::error_code> m_errors;  // guarded by m_mutex
};

// Stops such a torrent: it stays paused and outside the queue, and `record` keeps
// the reason.
class missing_files_aborter : public lt::plugin {
 public:
  missing_files_aborter(std::shared_ptr<spdlog::logger> logger,
                        std::shared_ptr<missing_files_record> record);

  lt::feature_flags_t implemented_features() override;
  void added(const lt::session_handle& ses) override;
  void on_alert(const lt::alert* a) override;

  // True for the resume-check failures that mean files were deleted or truncated.
  static bool is_missing_files(const lt::error_code& ec, lt::operation_t op);

 private:
  std::shared_ptr<spdlog::logger> m_logger;
  std::shared_ptr<missing_files_record> m_record;
  lt::io_context* m_context = nullptr;  // the session's network context, set by added()
};

}  // namespace pelmo::storage
