#include "session/socket_owner.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

namespace pelmo::session {

namespace {

using kind = socket_peer::kind;

// What the kernel told of a client socket, and what a connection from an address
// tells of its client.
struct client_case {
  kind told;
  const char* address;
  kind client;
};

const client_case client_cases[] = {
    // Over loopback, as told.
    {kind::owned, "127.0.0.1", kind::owned},
    {kind::owned, "127.0.0.7", kind::owned},
    {kind::owned, "::1", kind::owned},
    {kind::owned, "::ffff:127.0.0.1", kind::owned},
    {kind::this_process, "127.0.0.1", kind::this_process},
    {kind::none, "127.0.0.1", kind::none},
    {kind::unknown, "127.0.0.1", kind::unknown},
    // From any other address only this process's own socket is told.
    {kind::this_process, "192.0.2.5", kind::this_process},
    {kind::this_process, "2001:db8::5", kind::this_process},
    {kind::owned, "192.0.2.5", kind::unknown},
    {kind::owned, "::ffff:192.0.2.5", kind::unknown},
    {kind::none, "192.0.2.5", kind::unknown},
    {kind::owned, "", kind::unknown},
    {kind::owned, "localhost", kind::unknown},
};

}  // namespace

TEST(socket_owner, a_client_is_told_by_its_socket_over_loopback_and_else_only_as_our_own) {
  for (const client_case& c : client_cases) {
    const socket_peer told{c.told, 1234};
    const socket_peer client = client_peer(told, c.address);
    EXPECT_EQ(client.what, c.client) << c.address << " told " << static_cast<int>(c.told);
    if (client.what == c.told) {
      EXPECT_EQ(client.uid, 1234u) << c.address;
    }
  }
}

TEST(socket_owner, our_account_is_the_effective_one) { EXPECT_EQ(own_account(), ::geteuid()); }

}  // namespace pelmo::session
