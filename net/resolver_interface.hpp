#pragma once
// Asynchronous host-name resolution as the outgoing HTTP client asks for it.
// Implementations answer on the network context the client runs on.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

namespace pelmo::net {

using resolver_flags = std::uint8_t;

class resolver_interface {
 public:
  // A lookup with this flag ends with operation_aborted once abort() has run
  // (and one still pending then ends the same way).
  static constexpr resolver_flags abort_on_shutdown = 2;

  using callback = std::function<void(const boost::system::error_code&,
                                      const std::vector<boost::asio::ip::address>&)>;

  // Calls `handler` exactly once, later, on the network context's thread.
  virtual void async_resolve(const std::string& host, resolver_flags flags, callback handler) = 0;
  virtual void abort() = 0;

 protected:
  ~resolver_interface() = default;
};

}  // namespace pelmo::net
