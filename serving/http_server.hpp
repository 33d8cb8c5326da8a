#pragma once
// The embedded HTTP server (civetweb) and the helpers every handler uses to read a
// request (its body, a query argument); answers are written with `http_answer`.
//
// `http_server` is owned by the session host. start(), stop(), add_handler() and
// remove_handler() are called by the owner's thread (start() may block it while
// it waits for its ports, see below); is_running(), first_port(), ports() and
// abort_start() may be called from any thread, including the server's own workers.
// The callbacks run on civetweb's worker threads and find the server through the
// request's user-data pointer. Each request walks a snapshot of the handler list,
// so a handler removed at shutdown is no longer offered new requests while walks
// already in progress finish with it; handlers outlive the server's stop(), which
// joins the workers. refuse_requests() may be called from any thread.
//
// Slow and hostile clients: civetweb gives every connection it accepts a worker,
// which then waits for the request head. So the kernel keeps a connection back
// until its first bytes come (at most `idle_connection_hold`, deferred_accept.hpp):
// one that sends nothing holds no worker. Then, in a program with the accept()
// hook, the gate (connection_gate.hpp) hands the owner's connections to the
// workers at once and keeps every other account's off them until its head is
// whole, within a share of `connection_reserve` workers. A server with a
// certificate has no gate (an encrypted head cannot be read before a worker
// takes it): there another account's connections that have sent their first
// bytes take workers as anyone's do. The server runs `connection_reserve`
// workers beyond the asked-for count, gives a client `request_timeout_ms` from its
// first bytes to send its request line and headers, closes every connection after
// its one answer without reading what is left of the request body (so none idles
// in a worker between requests), and answers malformed and foreign-form requests
// itself with fixed status lines that echo nothing.
//
// The helpers touch nothing but the connection and their arguments and may be
// called from any worker thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <spdlog/logger.h>

#include "serving/connection_gate.hpp"
#include "serving/http_answer.hpp"
#include "serving/http_handler.hpp"
#include "serving/http_server_ports.hpp"
#include "session/socket_owner.hpp"
#include "session/thread_checker.hpp"

struct mg_context;
struct mg_request_info;

namespace pelmo::serving {

class http_server {
 public:
  static constexpr const char* default_listen_address = "127.0.0.1";
  // Workers beyond start()'s count: room for clients still sending their request,
  // each held at most `request_timeout_ms`, so answers keep their workers.
  static constexpr int connection_reserve = 40;
  // How long a client may take to send its headers (and the longest pause in a
  // body or in taking an answer).
  static constexpr int request_timeout_ms = 3000;
  // How long the kernel keeps a connection that has sent nothing away from the
  // workers; one still silent then gets a worker for `request_timeout_ms`.
  static constexpr std::chrono::seconds idle_connection_hold{3600};
  // Connections the kernel queues per port, the silent ones it holds included; it
  // caps the number at net.core.somaxconn.
  static constexpr int listen_backlog = 4096;
  // The longest request head the library takes (its request-size option); the
  // gate looks for a head's end within as many bytes.
  static constexpr std::size_t request_head_limit = 16384;

  http_server() = default;
  ~http_server();
  http_server(const http_server&) = delete;
  http_server& operator=(const http_server&) = delete;

  // The address the next start listens on (an IPv4 address, default loopback).
  void set_listen_address(std::string address);
  // Set before start, so request threads may read it while the server runs.
  const std::string& listen_address() const { return m_listen_address; }
  // Where failures the server catches itself are logged; none: standard error.
  void set_logger(std::shared_ptr<spdlog::logger> logger);
  // Where the start's wait for its ports is told, beside standard error: the
  // logger the user finds at any log level (the one that tells where the web UI
  // opens). None: the logger above.
  void set_notice_logger(std::shared_ptr<spdlog::logger> logger);

  // Appends to the chain; done before the server starts.
  void add_handler(http_handler* handler);
  // Removes the first occurrence, keeping the order of the rest; unknown pointers are ignored.
  void remove_handler(http_handler* handler);

  // How long a client may take to send its headers, and pause in a body or in
  // taking an answer, from the next start; `request_timeout_ms` unless set (tests
  // lengthen it, to hold clients as long as they need).
  void set_request_timeout(std::chrono::milliseconds timeout);

  // How start() waits for ports that only closed connections hold; tests shorten it.
  void set_closed_port_wait(closed_port_wait wait);

  // Listens on three consecutive ports from `base_port`, moving the base up by one
  // per failure, twelve attempts at most. When the first three cannot be bound and
  // only connections in TIME_WAIT hold them, it first waits up to the wait's limit
  // (65 s) for them to end; a port held by a live socket moves the ports at
  // once. Base port 0 asks for three ephemeral ports (one attempt; tests use it).
  // Success shows in is_running(). A running server is stopped first. What the
  // library says of a failed attempt is logged with the attempt's outcome: at
  // error only when no attempt succeeds.
  void start(int base_port, const std::optional<std::string>& certificate_path, int worker_threads);
  // The owner is stopping before its start finished: a start() that waits for its
  // ports ends the wait at once, and a later one does not wait; either leaves the
  // server stopped unless its first attempt succeeds. Any thread.
  void abort_start();
  // From now until the next start every request is answered "503 Service
  // Unavailable": the owner is stopping and takes its handlers away before the
  // server stops. Walks already in progress finish with their handler.
  void refuse_requests();
  // Stops the server if it runs; joins the worker threads.
  void stop();
  bool is_running() const;
  // The base port of the last start attempt (after success, the first bound port).
  int first_port() const;
  // The ports actually bound, in order; empty when not running.
  std::vector<int> ports() const;
  // What the gate was told of the client socket of the connection `socket` as it
  // took the connection in; nullopt without a gate or an answer kept. Workers.
  std::optional<session::socket_peer> told_client_of(int socket) const;

  // civetweb callbacks; public so tests and the library can reach them.
  static int on_begin_request(mg_connection* conn);
  static void on_end_request(const mg_connection* conn, int reply_status);
  static int on_log_message(const mg_connection* conn, const char* message);
  static int on_init_ssl(void* ssl_context, void* user_data);
  static int on_http_error(mg_connection* conn, int status, const char* message);
  static int on_init_connection(const mg_connection* conn, void** connection_data);
  static void on_connection_close(const mg_connection* conn);
  static int on_websocket_connect(const mg_connection* conn, void* user_data);
  static int on_websocket_data(mg_connection* conn, int bits, char* data, std::size_t length,
                               void* user_data);

 private:
  using handler_list = std::vector<http_handler*>;

  std::shared_ptr<const handler_list> handlers() const;
  bool handle_request(mg_connection* conn, const mg_request_info* request);
  void log_error(const std::string& line);
  // Standard error stands in for a missing logger, for warnings and errors only.
  void log_line(spdlog::level::level_enum level, const std::string& line);
  // Whether the ports from `port` came free after a wait for closed connections;
  // `why` is what the library said of the failed attempt.
  bool waited_for_closed_connections(int port, const std::string& why);
  bool start_aborted();
  // A message of the library: kept for the attempt when start() runs on this
  // thread, else logged as an error.
  void library_message(const char* message);
  // What the library said of the last attempt, one text.
  std::string attempt_failure() const;

  mutable std::mutex m_handlers_mutex;
  std::shared_ptr<const handler_list> m_handlers = std::make_shared<handler_list>();
  std::atomic<mg_context*> m_context{nullptr};
  std::atomic<bool> m_refusing{false};
  std::atomic<int> m_first_port{0};
  mutable std::mutex m_ports_mutex;
  std::vector<int> m_ports;
  std::string m_listen_address = default_listen_address;
  std::shared_ptr<spdlog::logger> m_logger;
  std::shared_ptr<spdlog::logger> m_notice_logger;
  closed_port_wait m_closed_port_wait;
  std::chrono::milliseconds m_request_timeout{request_timeout_ms};
  // The thread in start(), and what the library said of its current attempt
  // (that thread only); the attempt's outcome tells at which level it belongs.
  std::atomic<std::thread::id> m_starting_thread{};
  std::vector<std::string> m_attempt_messages;
  // start()'s wait for its ports sleeps on this; abort_start() wakes it.
  std::mutex m_abort_mutex;
  std::condition_variable m_abort_changed;
  bool m_start_aborted = false;                   // guarded by m_abort_mutex
  pelmo::session::thread_checker m_owner_thread;  // binds on the owner's first call
  // Keeps other accounts' connections off the workers; none in a program without
  // the accept() hook. Made and ended by the owner's thread; the workers see it
  // through the view, which stays set until they are joined.
  std::unique_ptr<connection_gate> m_gate;
  std::atomic<connection_gate*> m_gate_view{nullptr};
};

// True when the method is exactly "OPTIONS".
bool is_options_request(const mg_request_info* request);

// Reads up to `size` bytes of the request body into `out` and tells how many came.
// A client that sends slower than a minimum rate is given up on, so a trickled
// body cannot hold a worker for long.
std::size_t read_request_body(mg_connection* conn, char* out, std::size_t size);

}  // namespace pelmo::serving
