#pragma once
// TLS for the outgoing HTTP client: a client context that verifies peers against
// the system's CA store (plus an extra bundle when the outside-endpoints table
// names one), and the per-connection set-up that sends the server name (SNI)
// and makes the hand-shake fail unless the certificate carries that name or
// address. Free functions; a context may be shared by connections on any thread
// once made (the default one is: see default_tls_client_context()).
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>

namespace pelmo::net {

using tls_stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>;

// Null with `ec` set when the context cannot be made or `ca_bundle` (a PEM file,
// may be empty) cannot be read.
std::shared_ptr<boost::asio::ssl::context> make_tls_client_context(const std::string& ca_bundle,
                                                                   boost::system::error_code& ec);

// The process's one context for every outgoing connection not handed its own:
// the system's CA store and the outside-endpoints table's CA bundle, loaded once
// (a whole folder of certificates: slow on a loaded machine) and shared by
// reference count with the connections that use it. Owned here and kept until
// the process ends. Any thread: the first caller builds it on its own thread (a
// connection before its deadline is armed, the remote link on its worker) and
// callers meanwhile wait for that build. A store or bundle file that changes is
// read again only by the next start, as the endpoints table itself is. Null with
// `ec` set when either cannot be loaded, never a context that verifies nothing;
// a failed load is not kept, so the next call tries again.
std::shared_ptr<boost::asio::ssl::context> default_tls_client_context(
    boost::system::error_code& ec);

// Before the hand-shake of `handle` (any stream's): peer verification on
// whatever the context says, SNI for host names (not for addresses), and the
// name or address to check.
void prepare_tls_client(SSL* handle, const std::string& host, boost::system::error_code& ec);

}  // namespace pelmo::net
