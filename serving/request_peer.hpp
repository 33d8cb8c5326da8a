#pragma once
// The request's peer: which local user the client of a web server request is,
// asked of the one module that tells whose socket a connection is
// (session/socket_owner, whose client_peer() says what an address lets be
// told): the client's socket is looked up by the request's addresses and
// ports. Callers ask only when an answer depends on it. A connection the
// server's gate took in is told by what the kernel told the gate then
// (connection_gate.hpp, by the connection's socket) while the client has not
// closed its end: a socket's owner does not change while it lives.
//
// When the server listens on every address, our end of the connection is the
// connection's own socket's (connection_socket, from the program's notes of the
// sockets it accepted).
//
// Any worker thread.
#include <sys/types.h>

#include <optional>

#include "session/socket_owner.hpp"

struct mg_connection;

namespace pelmo::serving {

// The client socket of the connection's request when it comes over loopback;
// `unknown` for other clients, except that a client that is a socket of this
// very process is told so from any address (the machine's own address reaches a
// server that listens on every address).
session::socket_peer loopback_peer(const mg_connection* conn);
// Its uid when it is a live socket told above; nullopt for other clients and
// when the socket is not found.
std::optional<uid_t> loopback_peer_uid(const mg_connection* conn);

}  // namespace pelmo::serving
