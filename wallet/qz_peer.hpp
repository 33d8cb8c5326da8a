#pragma once
// The wallet bridge's view of one wallet peer. The peer plugin implements it; the
// bridge holds weak pointers and calls it on the session's network thread only.
#include <cstdint>
#include <string>

#include <boost/system/error_code.hpp>

namespace pelmo::wallet {

class qz_peer {
 public:
  virtual ~qz_peer() = default;
  virtual void send_extended(const std::string& name, const std::string& payload) = 0;
  virtual void choke() = 0;
  virtual void ban() = 0;
  virtual void disconnect(const boost::system::error_code& ec) = 0;

  // -1 (all bits set) until the wallet sets it; the engine reads it as unsigned.
  std::int64_t unchoke_priority = -1;
};

}  // namespace pelmo::wallet
