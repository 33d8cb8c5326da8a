/*
 * Runs lookups on two asio resolvers so that abort() cancels only those flagged abort_on_shutdown,
 * and reports each result as a list of distinct addresses. A shared flag set by abort() ends
 * abortable lookups whose answers cancel() no longer reaches.
 */
#include "net/resolver.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace pelmo::net {

namespace ip = boost::asio::ip;

resolver::resolver(boost::asio::io_context& ios) : m_ios(ios), m_abortable(ios), m_lasting(ios) {}

void resolver::async_resolve(const std::string& host, resolver_flags flags, callback handler) {
  const bool abortable = (flags & abort_on_shutdown) != 0;
  // After abort() the handler is posted rather than called here, so it still runs later on the
  // context.
  if (abortable && *m_aborted) {
    boost::asio::post(m_ios,
                      [h = std::move(handler)] { h(boost::asio::error::operation_aborted, {}); });
    return;
  }
  auto& r = abortable ? m_abortable : m_lasting;
  // A lookup the system finished just before abort() has its answer queued
  // already, which cancel() no longer reaches: the flag ends it as well.
  std::shared_ptr<const bool> aborted = abortable ? m_aborted : nullptr;
  // Service "0" is passed because only the addresses are used, never the port.
  r.async_resolve(
      host, "0", ip::tcp::resolver::flags(),
      [h = std::move(handler), aborted = std::move(aborted)](
          boost::system::error_code ec, const ip::tcp::resolver::results_type& results) {
        if (aborted && *aborted) ec = boost::asio::error::operation_aborted;
        std::vector<ip::address> addresses;
        // Entries may repeat an address; only its first appearance is kept, in result order.
        if (!ec)
          for (const auto& entry : results) {
            const auto a = entry.endpoint().address();
            if (std::find(addresses.begin(), addresses.end(), a) == addresses.end())
              addresses.push_back(a);
          }
        h(ec, addresses);
      });
}

void resolver::abort() {
  *m_aborted = true;
  m_abortable.cancel();
}

}  // namespace pelmo::net
