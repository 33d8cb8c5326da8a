#pragma once
// Tells the local play server which downloaded files are ready and which were
// removed. Built and destroyed by the session host on the main thread; its alert
// handler runs on the pumping thread.
#include <memory>

#include <spdlog/logger.h>
#include <boost/asio/io_context.hpp>

#include "session/alert_dispatcher.hpp"

namespace playserver {

class notifier : public libtorrent::alert_observer {
 public:
  notifier(boost::asio::io_context& ioc, alert_dispatcher& dispatcher,
           std::shared_ptr<spdlog::logger> logger);
  ~notifier() override;

  void handle_alert(const lt::alert* a) override;

 private:
  boost::asio::io_context& m_context;
  alert_dispatcher& m_dispatcher;
  std::shared_ptr<spdlog::logger> m_logger;
};

}  // namespace playserver
