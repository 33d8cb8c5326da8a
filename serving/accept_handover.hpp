#pragma once
// Connections the program took in itself and hands to the web server's library.
// civetweb takes a connection only by calling accept() on one of its listening
// sockets, so such a descriptor is made a hand-over point: the program's accept()
// hook (app/socket_hook) answers accept() on it from the connections waiting in
// its queue (an eventfd counts them), and else from the queue's source, which
// may take a new one from the real listening socket. The library thus gets the
// client's own socket, with its addresses, as if it had accepted it from the
// kernel.
//
// A program without the hook has no hand-over points: accept_handover_enabled()
// tells whether the hook asks here.
//
// Whoever hands a connection over may watch for the library's close() of it
// (watch_close()): the hook asks library_closes() before each close() goes to
// the kernel, so the descriptor's number is not reused before the watcher hears
// of it.
//
// take_handed_over() runs inside accept() and library_closes() inside close():
// for a descriptor that is no hand-over point, or not watched, they read a few
// atomics and take no lock; on a hand-over point accept() takes the queue's lock
// and may take a new connection from its source, and a watched close() calls its
// watcher. The rest may be called from any thread; a point's queue outlives its
// registration (unregister_handover_point() waits for the accept() calls in it),
// and a watcher its watches (unwatch_closes() waits for the close() calls in it).
#include <sys/socket.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace pelmo::serving {

// Where a hand-over point's new connections come from, when none waits in its
// queue. Called inside the library's accept().
class connection_source {
 public:
  virtual ~connection_source() = default;
  // The next connection for the library, as accept4() would give it (`flags`:
  // SOCK_NONBLOCK, SOCK_CLOEXEC); -1 with EAGAIN when none is there.
  virtual int take_new(sockaddr* from, socklen_t* size, int flags) = 0;
};

// The connections waiting at one hand-over point.
class handover_queue {
 public:
  handover_queue();
  ~handover_queue();
  handover_queue(const handover_queue&) = delete;
  handover_queue& operator=(const handover_queue&) = delete;

  // The eventfd that counts them (-1 when it could not be made); the point's
  // descriptor waits on it.
  int counter() const { return m_counter; }
  // Where take() turns when none waits; before the point is registered.
  void set_source(connection_source* source) { m_source = source; }

  // Queues an accepted connection and wakes the library's poll; the queue owns
  // `fd` from now on.
  void push(int fd, const sockaddr_storage& peer, socklen_t peer_size);
  // The next connection, given up by the queue (or else taken from its
  // source), as accept4() would give it (`flags`: SOCK_NONBLOCK, SOCK_CLOEXEC);
  // -1 with EAGAIN when none is there.
  int take(sockaddr* from, socklen_t* size, int flags);
  // Makes the library's poll return (its stop needs it), queueing nothing.
  void wake();
  // Closes every connection still waiting.
  void close_waiting();

 private:
  struct waiting {
    int fd;
    sockaddr_storage peer;
    socklen_t peer_size;
  };
  int m_counter = -1;
  connection_source* m_source = nullptr;
  std::mutex m_mutex;
  std::deque<waiting> m_waiting;  // guarded by m_mutex
};

// Gives the connection `fd`, whose peer is `peer`, as accept4() gives one: made
// non-blocking when `flags` ask so, its peer's address copied to `from` (room
// for `*size` bytes) and its size to `*size`. Returns `fd`.
int give_connection(int fd, const sockaddr_storage& peer, socklen_t peer_size, sockaddr* from,
                    socklen_t* size, int flags);

// The program's accept() hook calls this once as it loads.
void enable_accept_handover();
bool accept_handover_enabled();

// Makes `descriptor` a hand-over point served by `queue`; false when every
// place for one is taken (a few exist: one per listening port).
bool register_handover_point(int descriptor, handover_queue* queue);
// From now on accept() on `descriptor` goes to the kernel again; returns once no
// accept() is still taking from its queue.
void unregister_handover_point(int descriptor);

// The hook's question for every accept() and accept4(): false when `listener`
// is no hand-over point; else true, with the taken connection (or -1 and errno)
// in `result`.
bool take_handed_over(int listener, sockaddr* from, socklen_t* size, int flags, int& result);

// Hears of the library's close() of a descriptor it watches.
class close_watcher {
 public:
  virtual ~close_watcher() = default;
  // `fd` is about to be closed; it is still open. Called inside close(), on the
  // thread that closes it.
  virtual void closing(int fd) = 0;
};

// Descriptors below this number can be watched.
inline constexpr int watched_descriptors = 1 << 16;

// Tells `watcher` of the next close() of `fd`; false when `fd` is beyond
// `watched_descriptors`. One watcher per descriptor: a later watch replaces it.
bool watch_close(int fd, close_watcher* watcher);
// Ends `watcher`'s watches of `fds`; returns once no close() is still telling it.
void unwatch_closes(const std::vector<int>& fds, close_watcher* watcher);
// The hook's call for every close(), before it reaches the kernel.
void library_closes(int fd);

}  // namespace pelmo::serving
