#include "serving/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>

#include <civetweb.h>

#include "serving/connection_gate.hpp"
#include "serving/deferred_accept.hpp"
#include "session/ascii.hpp"
#include "session/socket_address.hpp"
#include "session/utf_text.hpp"

namespace pelmo::serving {

namespace {

constexpr const char* internal_error_body = "{\"error\":\"internal error\"}";

// Splits "host[:port]" (host may be a bracketed IPv6 literal); a port must be digits.
bool split_host(std::string_view value, std::string_view& host) {
  std::string_view port;
  if (!value.empty() && value.front() == '[') {
    auto close = value.find(']');
    if (close == std::string_view::npos) return false;
    host = value.substr(0, close + 1);
    auto rest = value.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
  } else {
    auto colon = value.rfind(':');
    host = value.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = value.substr(colon + 1);
      if (port.empty()) return false;
    }
  }
  return port.size() <= 5 &&
         std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A page on a foreign name that resolves to 127.0.0.1 (DNS rebinding) still sends
// its own name as Host, so only loopback names and our own address get through.
// Requests without Host (HTTP/1.0) cannot come from a browser page and pass.
bool host_allowed(const char* header, const std::string& listen_address) {
  if (header == nullptr) return true;
  std::string_view host;
  if (!split_host(header, host)) return false;
  // An IPv6 address comes in brackets.
  const std::string_view address = host.size() > 2 && host.front() == '[' && host.back() == ']'
                                       ? host.substr(1, host.size() - 2)
                                       : host;
  if (pelmo::session::is_loopback_address(address) ||
      pelmo::session::equals_nocase(host, "localhost"))
    return true;
  return listen_address != "0.0.0.0" && host == listen_address;
}

bool is_websocket_upgrade(const mg_connection* conn) {
  const char* upgrade = mg_get_header(conn, "Upgrade");
  return upgrade != nullptr && mg_strcasecmp(upgrade, "websocket") == 0;
}

// What a request no handler claims gets: the server has no document root.
void answer_unclaimed(mg_connection* conn, const mg_request_info* request) {
  if (is_options_request(request)) {
    http_answer("200 OK")
        .header("Allow", "GET, POST, HEAD, CONNECT, PUT, DELETE, OPTIONS")
        .send(conn);
  } else {
    http_answer("404 Not Found").send(conn);
  }
}

struct status_reason {
  int status;
  const char* reason;
};

const status_reason error_reasons[] = {
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {408, "Request Timeout"},
    {411, "Length Required"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {503, "Service Unavailable"},
    {505, "HTTP Version Not Supported"},
};

const char* reason_phrase(int status) {
  for (const status_reason& r : error_reasons) {
    if (r.status == status) return r.reason;
  }
  return nullptr;
}

// An error answer that carries nothing of the request: civetweb's own error pages
// echo request bytes (even line breaks) back.
void answer_fixed_error(mg_connection* conn, int status) {
  if (reason_phrase(status) == nullptr) status = status >= 400 && status < 500 ? 400 : 500;
  http_answer(std::to_string(status) + " " + reason_phrase(status))
      .content_length_here()
      .header("Connection", "close")
      .send(conn);
}

// Marks a connection whose request got (or is getting) an answer from us; compared
// by address only.
char answered_marker;

void mark_answered(const mg_connection* conn) {
  mg_set_user_connection_data(conn, &answered_marker);
}

bool was_answered(const mg_connection* conn) {
  return mg_get_user_connection_data(conn) == &answered_marker;
}

// civetweb closes a connection without a word when the request names no path of
// ours: "*" (OPTIONS *) or an absolute URI of another host.
void answer_dropped_request(mg_connection* conn, const mg_request_info* request) {
  if (request == nullptr || request->request_method == nullptr || request->request_uri == nullptr ||
      request->request_uri[0] == '/')
    return;
  if (is_options_request(request) && std::strcmp(request->request_uri, "*") == 0) {
    answer_unclaimed(conn, request);
  } else {
    answer_fixed_error(conn, 400);
  }
}

void answer_unavailable(mg_connection* conn) {
  http_answer("503 Service Unavailable")
      .cors()
      .content_length_here()
      .header("Connection", "close")
      .send(conn);
}

void answer_internal_error(mg_connection* conn) {
  http_answer("500 Internal Server Error")
      .cors()
      .header("Content-Type", "application/json")
      .content_length_here()
      .header("Connection", "close")
      .send(conn, internal_error_body);
}

http_server* server_of(const mg_connection* conn) {
  const mg_request_info* request = mg_get_request_info(conn);
  return request != nullptr ? static_cast<http_server*>(request->user_data) : nullptr;
}

std::string ports_text(const std::string& address, int port, bool secure) {
  const char* suffix = secure ? "s" : "";
  std::string text;
  for (int i = 0; i < 3; ++i) {
    // Base port 0: three ephemeral ports.
    int p = port == 0 ? 0 : port + i;
    if (!text.empty()) text += ',';
    text += address + ':' + std::to_string(p) + suffix;
  }
  return text;
}

// Opens and drops a connection to our own listener.
void poke(const std::string& address, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<std::uint16_t>(port));
  if (address == "0.0.0.0" || inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1) {
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target);
  ::close(fd);
}

// What the gate lets other accounts have: the workers beyond the asked-for
// count, a quarter of them to any one account; the request time-out and the
// library's size limit for a head; and half the descriptors the process may
// open for their connections still sending their heads.
gate_limits limits_for_others(std::chrono::milliseconds head_time) {
  gate_limits limits;
  limits.others_share = http_server::connection_reserve;
  limits.account_share = http_server::connection_reserve / 4;
  limits.head_time = head_time;
  limits.head_bytes = http_server::request_head_limit;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
    limits.held_limit = std::clamp<std::size_t>(files.rlim_cur / 2, 64, 16384);
  return limits;
}

}  // namespace

http_server::~http_server() { stop(); }

void http_server::set_listen_address(std::string address) {
  PELMO_ASSERT_THREAD(m_owner_thread);
  m_listen_address = std::move(address);
}

void http_server::set_logger(std::shared_ptr<spdlog::logger> logger) {
  PELMO_ASSERT_THREAD(m_owner_thread);
  m_logger = std::move(logger);
}

void http_server::set_notice_logger(std::shared_ptr<spdlog::logger> logger) {
  PELMO_ASSERT_THREAD(m_owner_thread);
  m_notice_logger = std::move(logger);
}

void http_server::set_closed_port_wait(closed_port_wait wait) {
  PELMO_ASSERT_THREAD(m_owner_thread);
  m_closed_port_wait = std::move(wait);
}

void http_server::set_request_timeout(std::chrono::milliseconds timeout) {
  PELMO_ASSERT_THREAD(m_owner_thread);
  m_request_timeout = timeout;
}

void http_server::add_handler(http_handler* handler) {
  PELMO_ASSERT_THREAD(m_owner_thread);
  std::lock_guard<std::mutex> lock(m_handlers_mutex);
  auto next = std::make_shared<handler_list>(*m_handlers);
  next->push_back(handler);
  m_handlers = std::move(next);
}

void http_server::remove_handler(http_handler* handler) {
  PELMO_ASSERT_THREAD(m_owner_thread);
  std::lock_guard<std::mutex> lock(m_handlers_mutex);
  auto it = std::find(m_handlers->begin(), m_handlers->end(), handler);
  if (it == m_handlers->end()) return;
  auto next = std::make_shared<handler_list>(*m_handlers);
  next->erase(next->begin() + (it - m_handlers->begin()));
  m_handlers = std::move(next);
}

std::shared_ptr<const http_server::handler_list> http_server::handlers() const {
  std::lock_guard<std::mutex> lock(m_handlers_mutex);
  return m_handlers;
}

void http_server::start(int base_port, const std::optional<std::string>& certificate_path,
                        int worker_threads) {
  PELMO_ASSERT_THREAD(m_owner_thread);
  if (m_context.load() != nullptr) stop();
  m_refusing = false;

  mg_callbacks callbacks{};
  callbacks.begin_request = &http_server::on_begin_request;
  callbacks.end_request = &http_server::on_end_request;
  callbacks.log_message = &http_server::on_log_message;
  callbacks.init_ssl = &http_server::on_init_ssl;
  callbacks.http_error = &http_server::on_http_error;
  callbacks.init_connection = &http_server::on_init_connection;
  callbacks.connection_close = &http_server::on_connection_close;

  const std::string threads = std::to_string(worker_threads + connection_reserve);
  const std::string timeout = std::to_string(m_request_timeout.count());
  const std::string backlog = std::to_string(listen_backlog);
  const std::string head_limit = std::to_string(request_head_limit);
  // The library's complaints about an attempt come on this thread, from mg_start().
  m_starting_thread = std::this_thread::get_id();
  struct starting_guard {
    std::atomic<std::thread::id>& thread;
    ~starting_guard() { thread = std::thread::id(); }
  } starting{m_starting_thread};
  int port = base_port;
  m_first_port = port;
  bool waited = false;
  for (;;) {
    m_attempt_messages.clear();
    const std::string listening = ports_text(m_listen_address, port, certificate_path.has_value());
    std::vector<const char*> options;
    if (certificate_path) {
      options.push_back("ssl_certificate");
      options.push_back(certificate_path->c_str());
    }
    const char* fixed[] = {"listening_ports",    listening.c_str(),  "num_threads",
                           threads.c_str(),      "ssl_certificate",  "certs.pem",
                           "request_timeout_ms", timeout.c_str(),    "listen_backlog",
                           backlog.c_str(),      "max_request_size", head_limit.c_str()};
    options.insert(options.end(), std::begin(fixed), std::end(fixed));
    options.push_back(nullptr);

    if (mg_context* context = mg_start(&callbacks, this, options.data())) {
      // Websockets come through civetweb's per-path handlers; "**" covers every path.
      mg_set_websocket_handler(context, "**", &http_server::on_websocket_connect, nullptr,
                               &http_server::on_websocket_data, nullptr, this);
      mg_server_port bound[8];
      int count = mg_get_server_ports(context, 8, bound);
      std::vector<int> ports;
      for (int i = 0; i < count; ++i) ports.push_back(bound[i].port);
      {
        std::lock_guard<std::mutex> lock(m_ports_mutex);
        m_ports = ports;
      }
      if (!ports.empty()) m_first_port = ports.front();
      const std::vector<int> undeferred =
          defer_accept(m_listen_address, ports, idle_connection_hold);
      for (int p : undeferred) {
        log_line(spdlog::level::warn, "Connections on port " + std::to_string(p) +
                                          " that send nothing hold a worker: the kernel could "
                                          "not be asked to keep them back");
      }
      // Encrypted heads cannot be looked at before a worker takes them.
      if (!certificate_path) {
        m_gate = connection_gate::take_over(
            listening_descriptors(m_listen_address, ports), limits_for_others(m_request_timeout),
            [this](const std::string& why) { log_line(spdlog::level::warn, why); });
        if (m_gate) {
          m_gate_view = m_gate.get();
          m_gate->run();
        }
      }
      m_context = context;
      for (const std::string& message : m_attempt_messages) log_line(spdlog::level::warn, message);
      return;
    }
    const std::string why = attempt_failure();
    if (base_port == 0) {
      log_line(spdlog::level::err, "Can't listen on " + listening + ": " + why);
      return;
    }
    // Only the asked-for ports are worth a wait: once moved, the address changed anyway.
    if (port == base_port && !waited) {
      waited = true;
      if (waited_for_closed_connections(port, why)) continue;
      if (start_aborted()) return;
    }
    if (port > base_port + 10) {
      log_line(spdlog::level::err, "Can't listen on " + m_listen_address + " at any port from " +
                                       std::to_string(base_port) + " to " +
                                       std::to_string(port + 2) + ": " + why);
      return;
    }
    log_line(spdlog::level::warn, "Can't listen on " + listening + " (" + why +
                                      "); trying the ports from " + std::to_string(port + 1));
    m_first_port = ++port;
  }
}

void http_server::abort_start() {
  {
    std::lock_guard<std::mutex> lock(m_abort_mutex);
    m_start_aborted = true;
  }
  m_abort_changed.notify_all();
}

bool http_server::start_aborted() {
  std::lock_guard<std::mutex> lock(m_abort_mutex);
  return m_start_aborted;
}

void http_server::refuse_requests() { m_refusing = true; }

void http_server::stop() {
  PELMO_ASSERT_THREAD(m_owner_thread);
  mg_context* context = m_context.exchange(nullptr);
  if (context == nullptr) return;
  std::vector<int> bound;
  {
    std::lock_guard<std::mutex> lock(m_ports_mutex);
    bound.swap(m_ports);
  }
  // civetweb's listener notices the stop only between polls of up to two seconds;
  // a connection wakes it at once.
  // With the gate, its count of connections handed over wakes the poll instead.
  if (m_gate) m_gate->stop_handing();
  std::mutex mutex;
  std::condition_variable stopped_changed;
  bool stopped = false;
  std::thread waker([&] {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopped && !bound.empty()) {
      lock.unlock();
      if (m_gate)
        m_gate->wake_library();
      else
        poke(m_listen_address, bound.front());
      lock.lock();
      stopped_changed.wait_for(lock, std::chrono::milliseconds(20), [&] { return stopped; });
    }
  });
  mg_stop(context);  // joins the worker threads
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopped = true;
  }
  stopped_changed.notify_all();
  waker.join();
  m_gate_view = nullptr;
  m_gate.reset();
}

bool http_server::is_running() const { return m_context.load() != nullptr; }

int http_server::first_port() const { return m_first_port.load(); }

std::vector<int> http_server::ports() const {
  std::lock_guard<std::mutex> lock(m_ports_mutex);
  return m_ports;
}

std::optional<session::socket_peer> http_server::told_client_of(int socket) const {
  const connection_gate* gate = m_gate_view.load();
  if (gate == nullptr) return std::nullopt;
  return gate->told_client_of(socket);
}

void http_server::log_error(const std::string& line) { log_line(spdlog::level::err, line); }

void http_server::log_line(spdlog::level::level_enum level, const std::string& line) {
  if (m_logger) {
    m_logger->log(level, "{}", pelmo::session::printable_log_text(line));
  } else if (level >= spdlog::level::warn) {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

void http_server::library_message(const char* message) {
  if (m_starting_thread.load() == std::this_thread::get_id()) {
    m_attempt_messages.emplace_back(message);
    return;
  }
  log_error(message);
}

std::string http_server::attempt_failure() const {
  std::string text;
  for (const std::string& message : m_attempt_messages) {
    if (!text.empty()) text += "; ";
    text += message;
  }
  return text.empty() ? "no reason given" : text;
}

bool http_server::waited_for_closed_connections(int port, const std::string& why) {
  const std::vector<int> group = {port, port + 1, port + 2};
  std::vector<int> held = ports_held_only_closed(group, m_closed_port_wait);
  // Closed connections of a listener with SO_REUSEADDR, as ours are, keep nothing
  // from us: only the ports that cannot be bound are waited for.
  held.erase(std::remove_if(held.begin(), held.end(),
                            [&](int p) { return can_bind_listener(m_listen_address, p); }),
             held.end());
  if (held.empty()) return false;
  std::string listed;
  for (int p : held) listed += (listed.empty() ? "" : ", ") + std::to_string(p);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(m_closed_port_wait.limit).count();
  log_line(spdlog::level::debug, "Can't listen on " + m_listen_address + " from port " +
                                     std::to_string(port) + " yet: " + why);
  // Whoever wonders why the start takes so long finds the reason where they look,
  // at once: on the terminal and in the log at any level.
  const std::string waiting = "Port " + listed + " on " + m_listen_address +
                              " is held only by closed connections (TIME_WAIT); waiting up to " +
                              std::to_string(seconds) +
                              " s for them to end before moving to other ports";
  const std::string printable = pelmo::session::printable_log_text(waiting);
  std::fprintf(stderr, "%s\n", printable.c_str());
  if (const auto& log = m_notice_logger ? m_notice_logger : m_logger) {
    log->warn("{}", printable);
    log->flush();
  }
  closed_port_wait wait = m_closed_port_wait;
  // abort_start() ends a pause at once; a test's own sleep is asked afterwards.
  if (!wait.sleep) {
    wait.sleep = [this](std::chrono::milliseconds pause) {
      std::unique_lock<std::mutex> lock(m_abort_mutex);
      m_abort_changed.wait_for(lock, pause, [this] { return m_start_aborted; });
    };
  }
  wait.given_up = [this] { return start_aborted(); };
  const auto began = wait.now();
  const bool freed = wait_until_bindable(m_listen_address, group, wait);
  const auto waited = std::chrono::duration_cast<std::chrono::seconds>(wait.now() - began).count();
  if (freed) {
    log_line(spdlog::level::info, "Port " + listed + " on " + m_listen_address +
                                      " came free after " + std::to_string(waited) + " s");
  } else if (start_aborted()) {
    log_line(spdlog::level::info, "Stopped waiting for port " + listed + " on " + m_listen_address +
                                      " after " + std::to_string(waited) +
                                      " s: the start was called off");
  }
  return freed;
}

bool http_server::handle_request(mg_connection* conn, const mg_request_info* request) {
  if (!host_allowed(mg_get_header(conn, "Host"), m_listen_address)) {
    http_answer("403 Forbidden (invalid host)").send(conn);
    return true;
  }
  // An absolute URI naming another host has no local path; this is no proxy.
  if (request->local_uri == nullptr) {
    http_answer("400 Bad Request").send(conn);
    return true;
  }
  auto chain = handlers();
  // Not "404 Not Found" while the handlers go: the client may ask again later.
  // Read after the chain: one taken once they began to go sees the refusal.
  if (m_refusing) {
    answer_unavailable(conn);
    return true;
  }
  for (http_handler* handler : *chain) {
    if (handler->handle_http(conn, request)) return true;
  }
  if (is_websocket_upgrade(conn)) return false;  // on to the websocket handlers
  answer_unclaimed(conn, request);
  return true;
}

int http_server::on_begin_request(mg_connection* conn) {
  http_server* server = server_of(conn);
  if (server == nullptr) return 0;
  const mg_request_info* request = mg_get_request_info(conn);
  mark_answered(conn);
  // civetweb cannot tell what a handler wrote; handlers catch their own failures
  // once they have started an answer, so after a throw nothing is written yet.
  try {
    if (!server->handle_request(conn, request)) return 0;  // a websocket upgrade
  } catch (const std::exception& e) {
    server->log_error(std::string("Exception thrown in request handler: ") + e.what());
    answer_internal_error(conn);
  } catch (...) {
    server->log_error("Exception thrown in request handler: unknown exception");
    answer_internal_error(conn);
  }
  // One answer per connection; what is left of a request body is not read: a
  // client trickling it must not keep the worker.
  mg_disable_connection_keep_alive(conn);
  return 1;
}

void http_server::on_end_request(const mg_connection* conn, int reply_status) {
  http_server* server = server_of(conn);
  if (server == nullptr) return;
  auto chain = server->handlers();
  for (http_handler* handler : *chain) {
    try {
      handler->on_request_end(conn);
    } catch (const std::exception& e) {
      server->log_error(std::string("Exception thrown at request end: ") + e.what());
    } catch (...) {
      server->log_error("Exception thrown at request end: unknown exception");
    }
  }
}

int http_server::on_log_message(const mg_connection* conn, const char* message) {
  // The server's own messages come on a connection that stands for its context.
  const mg_context* context = conn != nullptr ? mg_get_context(conn) : nullptr;
  auto* server =
      context != nullptr ? static_cast<http_server*>(mg_get_user_data(context)) : nullptr;
  if (server != nullptr)
    server->library_message(message);
  else
    std::fprintf(stderr, "%s\n", message);
  return 1;
}

int http_server::on_init_ssl(void* ssl_context, void* user_data) { return 1; }

int http_server::on_http_error(mg_connection* conn, int status, const char* message) {
  mark_answered(conn);
  mg_disable_connection_keep_alive(conn);
  answer_fixed_error(conn, status);
  return 0;
}

int http_server::on_init_connection(const mg_connection* conn, void** connection_data) {
  *connection_data = nullptr;
  return 0;
}

void http_server::on_connection_close(const mg_connection* conn) {
  if (was_answered(conn)) return;
  mark_answered(conn);
  // civetweb hands the connection over for the last time here; the socket is
  // still open.
  answer_dropped_request(const_cast<mg_connection*>(conn), mg_get_request_info(conn));
}

int http_server::on_websocket_connect(const mg_connection* conn, void* user_data) {
  http_server* server = server_of(conn);
  if (server == nullptr) return 1;
  const mg_request_info* request = mg_get_request_info(conn);
  try {
    auto chain = server->handlers();
    for (http_handler* handler : *chain) {
      if (handler->on_websocket_connect(conn, request)) return 0;
    }
  } catch (const std::exception& e) {
    server->log_error(std::string("Exception thrown at websocket connect: ") + e.what());
  } catch (...) {
    server->log_error("Exception thrown at websocket connect: unknown exception");
  }
  return 1;
}

int http_server::on_websocket_data(mg_connection* conn, int bits, char* data, std::size_t length,
                                   void* user_data) {
  http_server* server = server_of(conn);
  if (server == nullptr) return 0;
  try {
    auto chain = server->handlers();
    for (http_handler* handler : *chain) {
      if (handler->on_websocket_data(conn, bits, data, length)) return 1;
    }
  } catch (const std::exception& e) {
    server->log_error(std::string("Exception thrown in websocket data: ") + e.what());
  } catch (...) {
    server->log_error("Exception thrown in websocket data: unknown exception");
  }
  return 0;
}

bool is_options_request(const mg_request_info* request) {
  return request != nullptr && request->request_method != nullptr &&
         std::strcmp(request->request_method, "OPTIONS") == 0;
}

std::size_t read_request_body(mg_connection* conn, char* out, std::size_t size) {
  // A grace period, then at least 64 KiB/s on average; each read waits at most
  // the request time-out.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5) +
                        std::chrono::milliseconds(size / 64);
  std::size_t got = 0;
  while (got < size) {
    const int n = mg_read(conn, out + got, std::min<std::size_t>(size - got, 64 * 1024));
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (got < size && std::chrono::steady_clock::now() >= deadline) break;
  }
  return got;
}

}  // namespace pelmo::serving
