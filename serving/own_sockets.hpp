#pragma once
// This process's own sockets that connect to a loopback address, noted as they
// connect, so that a connection to the server is told to come from this very
// process in one lookup, however many descriptors the process holds (walking them
// all costs a system call each).
//
// Every connect() of the process passes here: the program defines connect()
// ahead of the C library's (and a sanitizer's), notes the socket when its target
// is a loopback address and calls on. So the engine's web seeds and trackers, the
// program's own fetches and a test's in-process clients are all noted, whoever
// made the socket.
//
// Any thread: one mutex guards the table. A noted socket counts only while the
// same descriptor still holds it; the table forgets the others as it grows.
#include <sys/types.h>

#include <cstddef>

namespace pelmo::serving {

// Whether the socket with this inode is open in this process and was connected
// from it to a loopback address.
bool own_loopback_socket(ino_t inode);

// How many sockets the table holds now (closed ones not yet forgotten included).
std::size_t own_loopback_sockets_noted();

}  // namespace pelmo::serving
