#include "storage/missing_files_aborter.hpp"

#include <string>
#include <utility>

#include <boost/asio/post.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/error.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_handle.hpp>

#include "engine/torrent_handle_helpers.hpp"
#include "engine/torrent_id.hpp"
#include "session/utf_text.hpp"

namespace pelmo::storage {

void missing_files_record::set(const lt::sha1_hash& id, const lt::error_code& ec) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_errors[id] = ec;
}

void missing_files_record::clear(const lt::sha1_hash& id) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_errors.erase(id);
}

lt::error_code missing_files_record::error_of(const lt::sha1_hash& id) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_errors.find(id);
  return it == m_errors.end() ? lt::error_code() : it->second;
}

missing_files_aborter::missing_files_aborter(std::shared_ptr<spdlog::logger> logger,
                                             std::shared_ptr<missing_files_record> record)
    : m_logger(std::move(logger)), m_record(std::move(record)) {}

lt::feature_flags_t missing_files_aborter::implemented_features() { return alert_feature; }

void missing_files_aborter::added(const lt::session_handle& ses) {
  lt::session_handle handle = ses;
  m_context = &handle.get_context();
}

bool missing_files_aborter::is_missing_files(const lt::error_code& ec, lt::operation_t op) {
  // A deleted file fails the size check while stating it, a truncated one while
  // comparing sizes; both leave the engine about to re-check and download again.
  return ec == lt::errors::mismatching_file_size &&
         (op == lt::operation_t::file_stat || op == lt::operation_t::check_resume);
}

void missing_files_aborter::on_alert(const lt::alert* a) {
  // Starting the torrent again (or removing it) ends the error.
  if (const auto* resumed = lt::alert_cast<lt::torrent_resumed_alert>(a)) {
    m_record->clear(engine::torrent_id(resumed->handle));
    return;
  }
  if (const auto* removed = lt::alert_cast<lt::torrent_removed_alert>(a)) {
    m_record->clear(engine::torrent_id(removed->info_hashes));
    return;
  }
  const auto* rejected = lt::alert_cast<lt::fastresume_rejected_alert>(a);
  if (rejected == nullptr || m_context == nullptr) return;
  if (!is_missing_files(rejected->error, rejected->op)) return;

  // We are inside the engine's own call here; act once it has returned.
  lt::torrent_handle h = rejected->handle;
  std::string name = rejected->torrent_name();
  std::string reason = rejected->error.message();
  std::string file = rejected->file_path();
  auto logger = m_logger;
  auto record = m_record;
  lt::error_code error = rejected->error;
  boost::asio::post(*m_context, [h, name, reason, file, logger, record, error] {
    try {
      if (!h.is_valid()) return;
      // Out of the queue first, or the queue could start it again.
      h.unset_flags(lt::torrent_flags::auto_managed);
      h.pause();
      record->set(engine::torrent_id(h), error);
      if (logger)
        logger->warn("stopped {}: {} ({})", session::printable_log_text(name), reason,
                     session::printable_log_text(file));
    } catch (const lt::system_error&) {
      // Removed in the meantime.
    }
  });
}

}  // namespace pelmo::storage
