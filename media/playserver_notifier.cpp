#include "media/playserver_notifier.hpp"

namespace playserver {

notifier::notifier(boost::asio::io_context& ioc, alert_dispatcher& dispatcher,
                   std::shared_ptr<spdlog::logger> logger)
    : m_context(ioc), m_dispatcher(dispatcher), m_logger(std::move(logger)) {
  m_dispatcher.subscribe(
      this, {lt::torrent_finished_alert::alert_type, lt::torrent_removed_alert::alert_type, 0});
}

notifier::~notifier() { m_dispatcher.unsubscribe(this); }

// The play-server link itself comes with media streaming.
void notifier::handle_alert(const lt::alert*) {}

}  // namespace playserver
