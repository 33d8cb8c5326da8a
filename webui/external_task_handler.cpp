/*
 * Implements a task handler that carries out none of the tasks: each operation only writes one
 * line to the logger it was given, when there is one, and answers as a failure or with nothing.
 * Callers get false from post_notification (with an error text), check_registration and
 * reregister, an empty path from pick_path and empty listings; the other operations have no effect
 * beyond the log.
 */
#include "webui/external_task_handler.hpp"

#include "session/file_helpers.hpp"
#include "session/text_utils.hpp"

namespace libtorrent {

logging_task_handler::logging_task_handler(std::shared_ptr<spdlog::logger> logger)
    : m_logger(std::move(logger)) {}

bool logging_task_handler::post_notification(const std::string& level, const std::string& title,
                                             const std::string& message, const std::string& code,
                                             const std::string& torrent_hash,
                                             const std::string& category,
                                             const std::string& label_name, std::string& error) {
  // Only level, title, code and hash go to the log, each through printable_log_text; message,
  // category and label name are left out.
  if (m_logger)
    m_logger->info("post_notification level {} title {} code {} torrent_hash {}",
                   printable_log_text(level), printable_log_text(title), printable_log_text(code),
                   printable_log_text(torrent_hash));
  // Set on each call, matching the false result: nothing is posted.
  error = "Can't post notification";
  return false;
}

void logging_task_handler::report_add_error(int error_value) {
  if (m_logger) m_logger->info("report_add_error {}", error_value);
}

bool logging_task_handler::check_registration() {
  if (m_logger) m_logger->info("check_registration");
  return false;
}

bool logging_task_handler::reregister() {
  if (m_logger) m_logger->info("reregister");
  return false;
}

void logging_task_handler::restart() {
  if (m_logger) m_logger->info("restart");
}

std::string logging_task_handler::pick_path(int kind, path_filters filters) {
  if (m_logger) m_logger->info("pick_path {} with {} filters", kind, filters.size());
  return std::string();
}

listing logging_task_handler::list_folder(const std::string& path, bool folders, bool files) {
  if (m_logger)
    m_logger->info("list_folder {} folders {} files {}", printable_log_text(path), folders, files);
  return listing();
}

listing logging_task_handler::list_volumes() {
  if (m_logger) m_logger->info("list_volumes");
  return listing();
}

void logging_task_handler::report_torrent_removal(const torrent_status& status) {
  if (m_logger)
    m_logger->info("report_torrent_removal {}", info_hash_hex(torrent_id(status.info_hashes)));
}

void logging_task_handler::export_stats(nlohmann::json& stats) {
  // Leaves stats unchanged; logged at debug level, unlike the other operations, which log at info.
  if (m_logger) m_logger->debug("export_stats");
}

}  // namespace libtorrent
