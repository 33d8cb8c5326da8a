/*
 * Queues resolver lookups on one io_context and records each completion in a lookup struct.
 * Handlers run only while run_for drives the context, so each test queues its lookups, runs for up
 * to ten seconds, then checks the results. The tests cover numeric and local names, and how abort
 * treats lookups by their abort_on_shutdown flag.
 */
#include "net/resolver.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

namespace pelmo::net {

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

struct lookup {
  // Stays false if the handler never ran within the run_for window, which the ASSERTs catch before
  // any result is read.
  bool done = false;
  boost::system::error_code ec;
  std::vector<asio::ip::address> addresses;
};

// The handler captures out by reference, so out must live until the context has stopped running.
void resolve(resolver& r, const std::string& host, resolver_flags flags, lookup& out) {
  r.async_resolve(
      host, flags,
      [&out](const boost::system::error_code& ec, const std::vector<asio::ip::address>& addresses) {
        out.done = true;
        out.ec = ec;
        out.addresses = addresses;
      });
}

TEST(resolver, resolves_addresses_and_local_names) {
  asio::io_context ios;
  resolver r(ios);
  lookup numeric, local;
  resolve(r, "127.0.0.1", 0, numeric);
  resolve(r, "localhost", 0, local);
  ios.run_for(10s);
  ASSERT_TRUE(numeric.done && local.done);
  EXPECT_FALSE(numeric.ec);
  EXPECT_EQ(numeric.addresses, std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")});
  EXPECT_FALSE(local.ec) << local.ec.message();
  // localhost may give several addresses; each must be loopback, and at least one must come back.
  for (const auto& a : local.addresses) EXPECT_TRUE(a.is_loopback()) << a.to_string();
  EXPECT_FALSE(local.addresses.empty());
}

TEST(resolver, abort_ends_lookups_that_ask_for_it) {
  asio::io_context ios;
  resolver r(ios);
  lookup before, after, lasting;
  resolve(r, "127.0.0.1", resolver_interface::abort_on_shutdown, before);
  // Abort ends the flagged lookup queued before it and the flagged one queued after it, while the
  // lookup without the flag still resolves to exactly one address.
  r.abort();
  resolve(r, "127.0.0.1", resolver_interface::abort_on_shutdown, after);
  resolve(r, "127.0.0.1", 0, lasting);
  ios.run_for(10s);
  ASSERT_TRUE(before.done && after.done && lasting.done);
  EXPECT_EQ(before.ec, asio::error::operation_aborted);
  EXPECT_EQ(after.ec, asio::error::operation_aborted);
  EXPECT_FALSE(lasting.ec);
  EXPECT_EQ(lasting.addresses.size(), 1u);
}

}  // namespace

}  // namespace pelmo::net
