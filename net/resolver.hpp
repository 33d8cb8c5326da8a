#pragma once
// The system's name resolver (getaddrinfo, run by asio off the network thread)
// behind resolver_interface. Lives on one network context: create, call and
// destroy it on that context's thread (or before the context runs). It must
// outlive every connection that uses it; destroying it ends pending lookups
// with operation_aborted.
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/resolver_interface.hpp"

namespace pelmo::net {

class resolver final : public resolver_interface {
 public:
  explicit resolver(boost::asio::io_context& ios);

  void async_resolve(const std::string& host, resolver_flags flags, callback handler) override;
  void abort() override;

 private:
  boost::asio::io_context& m_ios;
  // Lookups that abort() ends, and the others.
  boost::asio::ip::tcp::resolver m_abortable;
  boost::asio::ip::tcp::resolver m_lasting;
  // Shared with the abortable lookups' handlers, which may run after this object
  // is gone.
  std::shared_ptr<bool> m_aborted = std::make_shared<bool>(false);
};

}  // namespace pelmo::net
