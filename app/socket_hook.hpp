#pragma once
// The program's hook on connect() and accept(): it notes each TCP socket this
// process connects (whatever the target: a loopback address, 0.0.0.0, an
// address of this machine's or another's) and each one it accepts, in a table
// of fixed size indexed by descriptor, and hands the libraries its answers
// through session::install_socket_notes() as the program loads. So a connection
// to the server is told to come from this very process, and a request's own
// socket is found, in one pass over the noted descriptors, whoever made the
// socket: the engine's web seeds and trackers, the program's own fetches, the
// web server's library.
//
// accept() on a descriptor the web server made a hand-over point takes the
// connection handed to it there instead (serving/accept_handover); that
// connection was noted as the hook accepted it from the kernel. close() tells
// the hand-over's watcher of a connection it handed over before the descriptor
// is closed.
//
// connect(), accept(), accept4() and close() are defined here, ahead of the C
// library's (and a sanitizer's), and call on to it, keeping errno. On any other
// descriptor they may run anywhere the C library's may, a signal handler or a
// child between fork and exec included: they then take no lock and allocate
// nothing. accept() on a hand-over point takes the point's lock and may accept,
// look the new socket's owner up and allocate (the web server's library thread
// alone calls it there); close() of a watched connection takes the watcher's
// lock (the library's workers alone close those).
//
// The table holds `noted_descriptors` descriptors. As the program loads, the hook
// lowers its soft limit on open files to that size, so that every descriptor it
// gets has its slot; should the program raise the limit again, a connect() on a
// descriptor beyond the table fails with EMFILE (unnoted, the connection would
// count as a stranger's of our own account), and a socket accepted there is not
// noted (its request's socket is not found: its client is told by its address).
//
// Linked into the executable, and into the test programs and benchmarks that
// need their own sockets told: an object of its own, so that a program that
// links it installs the same notes the same way, and no other program has the
// hook.
//
// Any thread; the table is read without a lock. A noted socket counts only while
// the same descriptor still holds it.
#include <sys/types.h>

namespace pelmo::app {

inline constexpr int noted_descriptors = 1 << 16;

// Whether this process holds the socket with this inode and noted it as it
// connected.
bool connected_socket(ino_t inode);
// The lowest descriptor above `after` noted as it accepted a socket whose own
// port is `port` and whose peer's port is `peer_port`; -1 when there is none.
int accepted_socket(int after, int port, int peer_port);

}  // namespace pelmo::app
