#include "wallet/wallet_bridge.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <deque>
#include <filesystem>
#include <limits>
#include <thread>
#include <unordered_map>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <libtorrent/error_code.hpp>

#include "session/thread_checker.hpp"
#include "wallet/wallet_exception.hpp"
#include "wallet/wallet_message.hpp"
#include "wallet/wallet_process.hpp"

namespace pelmo::wallet {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using clock_type = std::chrono::steady_clock;

namespace {

std::string absolute_folder(const std::string& folder) {
  std::error_code ec;
  auto p = std::filesystem::absolute(folder.empty() ? "." : folder, ec);
  return ec ? folder : p.lexically_normal().string();
}

// The first line of the process's output as a port, 0 when it is none.
std::uint16_t port_line(const std::string& out) {
  const std::string line = out.substr(0, out.find('\n'));
  if (line.empty() || line.size() > 5) return 0;
  unsigned long port = 0;
  for (char c : line) {
    if (c < '0' || c > '9') return 0;
    port = port * 10 + static_cast<unsigned long>(c - '0');
  }
  return port > 0 && port <= 65535 ? static_cast<std::uint16_t>(port) : 0;
}

}  // namespace

std::int64_t next_relaunch_delay(std::int64_t previous, std::int64_t ran, std::int64_t cap) {
  constexpr std::int64_t minute = 60000000000;
  constexpr std::int64_t floor = 100000000;
  std::int64_t d = floor;
  if (ran >= 0 && ran <= 48 * 60 * minute) {
    // At most 2880 * 48 h in nanoseconds: no overflow.
    d = previous - (ran / minute) * ran;
    if (d < floor) d = floor;
  }
  return std::min(d * 10, cap);
}

struct wallet_bridge::state : std::enable_shared_from_this<wallet_bridge::state> {
  state(asio::io_context& c, std::string exe, std::vector<std::string> a, std::string folder,
        wallet_alert_callback cb, wallet_bridge_options o)
      : ctx(c),
        acceptor(c),
        socket(c),
        process_wait(c),
        process_out(c),
        executable(std::move(exe)),
        start_folder(absolute_folder(folder)),
        args(std::move(a)),
        kill_timer(c),
        relaunch_timer(c),
        output_timer(c),
        callback(std::move(cb)),
        opt(std::move(o)) {
    if (opt.time_scale < 1) opt.time_scale = 1;
  }

  bool on_network_thread() const { return ctx.get_executor().running_in_this_thread(); }

  asio::io_context& ctx;
  tcp::acceptor acceptor;
  tcp::socket socket;
  pid_t pid = -1;
  bool process_running = false;
  asio::posix::stream_descriptor process_wait;
  asio::posix::stream_descriptor process_out;
  std::array<char, 256> out_chunk{};
  std::string out_text;  // the first bytes of the process's output
  bool out_closed = true;
  bool exit_pending = false;
  std::uint32_t pending_exit_code = 0;
  error_code pending_exit_error;
  std::uint32_t next_peer = 0;
  std::unordered_map<std::int32_t, std::weak_ptr<qz_peer>> registry;
  std::vector<std::string> names;
  std::deque<std::vector<char>> queue;
  std::size_t queued_bytes = 0;
  std::size_t in_flight = 0;  // frames of the write in progress
  std::array<char, 65536> read_buffer{};
  std::string executable;
  std::string start_folder;
  std::vector<std::string> args;
  int unchoke_slots = 0;
  asio::steady_timer kill_timer;
  std::uint16_t atom = 0;
  std::string version;
  std::uint16_t remembered_port = 0;
  bool relaunch_pending = false;
  bool stopped = false;
  std::uint8_t status = 0;
  asio::steady_timer relaunch_timer;
  asio::steady_timer output_timer;
  clock_type::time_point launch_time;
  std::int64_t relaunch_delay = 0;  // nanoseconds, before `time_scale` divides it
  wallet_alert_callback callback;
  wallet_bridge_options opt;
  // Changes with every link, so that late handlers of an old link do nothing.
  std::uint64_t link = 0;
  bool closed = false;      // the bridge is gone
  std::thread preparation;  // runs `opt.prepare`; joined before the next and at the end

  // Handlers hold the state weakly: once the bridge is gone they do nothing.
  std::weak_ptr<state> weak() { return weak_from_this(); }

  template <typename... Args>
  void log(const char* fmt, Args&&... a) {
    if (opt.log) opt.log->info(fmt::runtime(fmt), std::forward<Args>(a)...);
  }

  // The wait for a nominal delay, shortened by `time_scale`.
  clock_type::duration real(std::chrono::nanoseconds nominal) const {
    return std::chrono::duration_cast<clock_type::duration>(nominal / opt.time_scale);
  }

  void deliver(const alert& a) {
    if (callback) callback(a);
  }

  void set_status(std::uint8_t s) {
    if (s != status && callback) deliver(alert_wallet_status_changed(s));
    status = s;
  }

  void close_socket() {
    if (!socket.is_open()) return;
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  void close_process() {
    error_code ignored;
    process_wait.close(ignored);
    process_out.close(ignored);
    output_timer.cancel();
  }

  // --- launching ----------------------------------------------------------------

  void launch() {
    if (stopped || closed) return;
    names.clear();
    std::vector<std::shared_ptr<qz_peer>> alive;
    for (auto& entry : registry)
      if (auto p = entry.second.lock()) alive.push_back(std::move(p));
    for (auto& p : alive) p->disconnect(lt::errors::torrent_not_ready);
    registry.clear();
    queue.clear();
    queued_bytes = 0;
    in_flight = 0;
    ++link;
    relaunch_pending = false;
    launch_time = clock_type::now();

    if (remembered_port != 0) {
      const tcp::endpoint target(asio::ip::address_v4::loopback(), remembered_port);
      remembered_port = 0;
      error_code ec;
      if (!socket.is_open()) socket.open(tcp::v4(), ec);
      if (ec) {
        asio::post(ctx, [w = weak(), ec, l = link] {
          const auto s = w.lock();
          if (!s) return;
          if (!s->closed && l == s->link) s->on_connected(ec);
        });
        return;
      }
      log("Connecting to the running wallet on port {}", target.port());
      socket.async_connect(target, [w = weak(), l = link](const error_code& e) {
        const auto s = w.lock();
        if (!s) return;
        if (s->closed || l != s->link) return;
        s->on_outgoing_connected(e);
      });
      return;
    }

    error_code ec;
    acceptor.open(tcp::v4(), ec);
    if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    std::uint16_t port = 0;
    if (!ec) port = acceptor.local_endpoint(ec).port();
    if (ec || !opt.prepare) return start_process(ec, port, executable);
    // Copying and checking the program reads it whole: that runs apart, and the
    // start goes on here once it is done.
    join_preparation();
    preparation = std::thread([w = weak(), prepare = opt.prepare, &c = ctx, l = link, port] {
      std::string program;
      try {
        program = prepare();
      } catch (const std::exception& e) {
        report_wallet_exception("wallet_bridge::prepare", &e);
      } catch (...) {
        report_wallet_exception("wallet_bridge::prepare", nullptr);
      }
      asio::post(c, [w, program, l, port] {
        const auto s = w.lock();
        if (!s || s->closed || l != s->link) return;
        s->start_process({}, port, program);
      });
    });
  }

  void join_preparation() {
    if (!preparation.joinable()) return;
    // The preparation's own thread can let go of the last hold on the state: it
    // cannot wait for itself, and it is ending anyway.
    if (preparation.get_id() == std::this_thread::get_id())
      preparation.detach();
    else
      preparation.join();
  }

  void start_process(error_code ec, std::uint16_t port, const std::string& program) {
    if (!ec && stopped) {
      // Stopped while the program was being prepared: nothing starts.
      error_code ignored;
      acceptor.close(ignored);
      return;
    }
    if (!ec && program.empty()) ec = asio::error::access_denied;
    if (!ec) ec = make_error(check_executable(program));
    if (!ec) {
      std::vector<std::string> argv{std::to_string(port)};
      argv.insert(argv.end(), args.begin(), args.end());
      spawned_process p;
      ec = make_error(spawn_process(program, argv, start_folder, p));
      // Accept only once a wallet runs: an accept aborted by a failed start
      // would end as a lost link of a wallet that never ran.
      if (!ec) {
        watch_process(p);
        start_accept();
      }
    }
    if (ec) {
      log("Can't start the wallet {}: {}", executable, ec.message());
      error_code ignored;
      acceptor.close(ignored);
      set_status(1);
      stop();
      return;
    }
    log("Started the wallet (pid {}) for port {}", pid, port);
  }

  static error_code make_error(const std::error_code& e) {
    return e ? error_code(e.value(), boost::system::generic_category()) : error_code();
  }

  void watch_process(const spawned_process& p) {
    close_process();
    pid = p.pid;
    process_running = true;
    exit_pending = false;
    out_text.clear();
    out_closed = false;
    process_wait.assign(p.pidfd);
    process_out.assign(p.stdout_fd);
    read_output();
    process_wait.async_wait(asio::posix::stream_descriptor::wait_read,
                            [w = weak(), watched = p.pid](const error_code& e) {
                              const auto s = w.lock();
                              if (!s) return;
                              if (s->closed || watched != s->pid) return;
                              s->on_process_ended(e);
                            });
  }

  void read_output() {
    process_out.async_read_some(asio::buffer(out_chunk),
                                [w = weak(), watched = pid](const error_code& e, std::size_t n) {
                                  const auto s = w.lock();
                                  if (!s) return;
                                  if (s->closed || watched != s->pid) return;
                                  if (s->out_text.size() < 64)
                                    s->out_text.append(s->out_chunk.data(), n);
                                  if (!e) return s->read_output();
                                  s->out_closed = true;
                                  if (s->exit_pending) s->finish_exit();
                                });
  }

  void on_process_ended(const error_code& e) {
    if (e == asio::error::operation_aborted) return;
    std::uint32_t code = 0;
    error_code ec = e;
    if (!ec) ec = make_error(reap_process(pid, code));
    process_running = false;
    exit_pending = true;
    pending_exit_code = code;
    pending_exit_error = ec;
    if (out_closed) return finish_exit();
    // The last line may still be in the pipe; a child that keeps it open must
    // not hold up the report for long.
    output_timer.expires_after(real(std::chrono::seconds(1)));
    output_timer.async_wait([w = weak(), watched = pid](const error_code& te) {
      const auto s = w.lock();
      if (!s) return;
      if (s->closed || te || watched != s->pid) return;
      if (s->exit_pending) s->finish_exit();
    });
  }

  void finish_exit() {
    exit_pending = false;
    output_timer.cancel();
    std::uint16_t port = 0;
    if (pending_exit_code == exit_already_running) port = port_line(out_text);
    close_process();
    on_process_exit(pending_exit_code, pending_exit_error, port);
  }

  void on_process_exit(std::uint32_t code, const error_code& ec, std::uint16_t running_port) {
    deliver(alert_wallet_terminated(code, ec));
    kill_timer.cancel();
    error_code ignored;
    acceptor.close(ignored);
    if (code == exit_already_running && running_port != 0) remembered_port = running_port;
    set_status(stopped ? 0 : 1);
    if (socket.is_open())
      close_socket();  // the failing read reports the loss and checks the process
    else
      check_process();
  }

  // --- the link -------------------------------------------------------------------

  void start_accept() {
    acceptor.async_accept(socket, [w = weak(), l = link](const error_code& e) {
      const auto s = w.lock();
      if (!s) return;
      if (s->closed || l != s->link) return;
      s->on_accepted(e);
    });
  }

  void on_accepted(const error_code& e) {
    if (!e) {
      error_code ec;
      const auto remote = socket.remote_endpoint(ec);
      const auto local = socket.local_endpoint(ec);
      if (ec || !process_running || !connection_belongs_to(pid, remote.port(), local.port())) {
        log("Refused a wallet link from 127.0.0.1:{}: not the wallet process",
            ec ? 0 : remote.port());
        error_code ignored;
        socket.close(ignored);
        if (acceptor.is_open()) return start_accept();
        return;
      }
      // One link per start: nobody else gets to knock.
      error_code ignored;
      acceptor.close(ignored);
    }
    on_connected(e);
  }

  void on_outgoing_connected(const error_code& e) {
    if (!e) {
      error_code ec;
      const auto remote = socket.remote_endpoint(ec);
      const auto local = socket.local_endpoint(ec);
      if (ec || !connection_peer_is_same_user(remote.port(), local.port())) {
        log("Refused the wallet on port {}: another user's socket", ec ? 0 : remote.port());
        return on_connection_lost(asio::error::access_denied);
      }
    }
    on_connected(e);
  }

  void on_connected(const error_code& e) {
    if (e) return on_connection_lost(e);
    set_status(0);
    send_message(supported_hooks_message());
    set_unchoke_slots(unchoke_slots);
    read_header();
  }

  void read_header() {
    asio::async_read(socket, asio::buffer(read_buffer.data(), 2),
                     [w = weak(), l = link](const error_code& e, std::size_t n) {
                       const auto s = w.lock();
                       if (!s) return;
                       if (s->closed || l != s->link) return;
                       s->on_header(e, n);
                     });
  }

  void on_header(const error_code& e, std::size_t n) {
    if (e) return on_connection_lost(e);
    if (n != 2) return on_connection_lost({});
    const std::size_t size =
        static_cast<unsigned char>(read_buffer[0]) |
        (static_cast<std::size_t>(static_cast<unsigned char>(read_buffer[1])) << 8);
    asio::async_read(socket, asio::buffer(read_buffer.data(), size),
                     [w = weak(), l = link](const error_code& e2, std::size_t got) {
                       const auto s = w.lock();
                       if (!s) return;
                       if (s->closed || l != s->link) return;
                       s->on_message(e2, got);
                     });
  }

  void on_message(const error_code& e, std::size_t n) {
    if (e) return on_connection_lost(e);
    wallet_request r;
    lt::error_code ec;
    if (!decode_request(read_buffer.data(), static_cast<int>(n), r, ec))
      return on_connection_lost(ec);
    const std::uint64_t l = link;
    // A message that makes a handler fail is reported and skipped; the link goes on.
    try {
      dispatch(r);
    } catch (const std::exception& e) {
      log("A wallet message failed: {}", e.what());
      report_wallet_exception("wallet_bridge::dispatch", &e);
    }
    if (closed || l != link || !socket.is_open()) return;
    read_header();
  }

  void on_connection_lost(const error_code& e) {
    deliver(alert_wallet_connection_lost(e));
    set_status(stopped ? 0 : 1);
    close_socket();
    check_process();
  }

  // --- the process ----------------------------------------------------------------

  void check_process() {
    if (stopped || closed) return;
    if (process_running) {
      kill_timer.expires_after(real(opt.kill_delay));
      kill_timer.async_wait([w = weak(), watched = pid](const error_code& e) {
        const auto s = w.lock();
        if (!s) return;
        if (s->closed || e || watched != s->pid || !s->process_running) return;
        s->log("Killing the wallet (pid {}): it runs without a link", s->pid);
        if (::syscall(SYS_pidfd_send_signal, s->process_wait.native_handle(), SIGKILL, nullptr,
                      0) != 0)
          s->log("Can't kill the wallet (pid {}): {}", s->pid, errno);
      });
      return;
    }
    if (relaunch_pending) return;
    relaunch_pending = true;
    const std::int64_t scale = opt.time_scale;
    const std::int64_t r =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now() - launch_time)
            .count() *
        scale;
    relaunch_delay = next_relaunch_delay(relaunch_delay, r, opt.max_relaunch_delay.count());
    log("Restarting the wallet in {} ms", relaunch_delay / 1000000);
    relaunch_timer.expires_after(real(std::chrono::nanoseconds(relaunch_delay)));
    relaunch_timer.async_wait([w = weak()](const error_code& e) {
      const auto s = w.lock();
      if (!s) return;
      if (s->closed || e) return;
      s->launch();
    });
  }

  // --- messages -------------------------------------------------------------------

  void send_message(const lt::entry& dict) {
    if (!socket.is_open()) return;
    auto frame = frame_message(dict);
    if (!frame) {
      log("Dropped a wallet message over 65535 bytes");
      return;
    }
    if (queued_bytes + frame->size() > opt.max_queued_bytes) {
      log("Dropped a wallet message: {} bytes wait to be written", queued_bytes);
      return;
    }
    queued_bytes += frame->size();
    queue.push_back(std::move(*frame));
    if (in_flight == 0) start_write();
  }

  void start_write() {
    std::vector<asio::const_buffer> buffers;
    for (const auto& f : queue) buffers.emplace_back(f.data(), f.size());
    in_flight = queue.size();
    asio::async_write(socket, buffers, [w = weak(), l = link](const error_code& e, std::size_t) {
      const auto s = w.lock();
      if (!s) return;
      if (s->closed || l != s->link) return;
      s->on_write(e);
    });
  }

  void on_write(const error_code& e) {
    if (e) {
      in_flight = 0;
      close_socket();
      return;
    }
    for (std::size_t i = 0; i < in_flight && !queue.empty(); ++i) {
      queued_bytes -= queue.front().size();
      queue.pop_front();
    }
    in_flight = 0;
    if (!queue.empty() && socket.is_open()) start_write();
  }

  std::shared_ptr<qz_peer> find_peer(const std::optional<std::int32_t>& number) {
    if (!number) return nullptr;
    auto it = registry.find(*number);
    if (it == registry.end()) return nullptr;
    auto p = it->second.lock();
    if (!p) registry.erase(it);
    return p;
  }

  std::vector<std::shared_ptr<qz_peer>> alive_peers() {
    std::vector<std::shared_ptr<qz_peer>> out;
    for (auto& entry : registry)
      if (auto p = entry.second.lock()) out.push_back(std::move(p));
    return out;
  }

  void dispatch(const wallet_request& r) {
    switch (r.kind) {
      case wallet_request::send_extended:
        if (auto p = find_peer(r.peer); p && !r.msg_id.empty() && !r.msg.empty())
          p->send_extended(r.msg_id, r.msg);
        break;
      case wallet_request::set_unchoke_priority:
        if (auto p = find_peer(r.peer)) p->unchoke_priority = r.priority;
        break;
      case wallet_request::choke_all:
        for (auto& p : alive_peers()) p->choke();
        break;
      case wallet_request::ban_peer:
        if (auto p = find_peer(r.peer)) p->ban();
        break;
      case wallet_request::register_extensions:
        if (r.has_msgs) {
          names.insert(names.end(), r.msgs.begin(), r.msgs.end());
          std::sort(names.begin(), names.end());
        }
        atom = r.atom;
        version = r.version;
        if (callback) deliver(alert_wallet_running(version, r.webui_port));
        break;
      case wallet_request::unknown:
        break;
    }
  }

  bool peer_event_allowed(std::int32_t number) const {
    return !stopped && registry.count(number) != 0;
  }

  void set_unchoke_slots(int n) {
    unchoke_slots = n;
    send_message(unchoke_slots_message(n));
  }

  void stop() {
    stopped = true;
    error_code ignored;
    acceptor.close(ignored);
    close_socket();
    kill_timer.cancel();
    relaunch_timer.cancel();
    // The cancelled restart is no longer pending: a later start must schedule one.
    relaunch_pending = false;
    registry.clear();
    names.clear();
  }

  ~state() {
    try {
      join_preparation();
    } catch (const std::exception& e) {
      closing_failed(&e);
    } catch (...) {
      closing_failed(nullptr);
    }
  }

  void closing_failed(const std::exception* e) noexcept {
    try {
      log("Closing the wallet link failed: {}", e ? e->what() : "unknown exception");
    } catch (...) {
      // The report below is all that is left.
    }
    report_wallet_exception("wallet_bridge::~wallet_bridge", e);
  }

  void shut() {
    closed = true;
    join_preparation();
    callback = nullptr;
    kill_timer.cancel();
    relaunch_timer.cancel();
    error_code ignored;
    acceptor.close(ignored);
    close_socket();
    close_process();
  }
};

wallet_bridge::wallet_bridge(asio::io_context& ctx, std::string executable,
                             std::vector<std::string> args, std::string start_folder,
                             wallet_alert_callback callback, wallet_bridge_options options)
    : m(std::make_shared<state>(ctx, std::move(executable), std::move(args),
                                std::move(start_folder), std::move(callback), std::move(options))) {
  // The first launch runs where every later one does, never beside the network thread.
  asio::post(ctx, [w = std::weak_ptr<state>(m)] {
    if (const auto s = w.lock()) s->launch();
  });
}

// The state goes with the bridge (handlers only hold it weakly), closing its
// sockets and timers; the plugin is destroyed by its session, on the network
// thread or after it has stopped.
wallet_bridge::~wallet_bridge() {
  try {
    m->shut();
  } catch (const std::exception& e) {
    m->closing_failed(&e);
  } catch (...) {
    m->closing_failed(nullptr);
  }
}

asio::io_context& wallet_bridge::context() { return m->ctx; }
void wallet_bridge::launch() {
  PELMO_ASSERT_ON(m->on_network_thread());
  m->launch();
}

void wallet_bridge::start() {
  PELMO_ASSERT_ON(m->on_network_thread());
  if (!m->stopped) return;
  m->stopped = false;
  m->check_process();
}

void wallet_bridge::stop() {
  PELMO_ASSERT_ON(m->on_network_thread());
  m->stop();
}

void wallet_bridge::cancel() {
  PELMO_ASSERT_ON(m->on_network_thread());
  m->stop();
  error_code ignored;
  m->process_wait.cancel(ignored);
}

void wallet_bridge::set_alert_callback(wallet_alert_callback callback) {
  PELMO_ASSERT_ON(m->on_network_thread());
  m->callback = std::move(callback);
}

void wallet_bridge::set_unchoke_slots(int n) {
  PELMO_ASSERT_ON(m->on_network_thread());
  m->set_unchoke_slots(n);
}

std::int32_t wallet_bridge::register_peer(const std::shared_ptr<qz_peer>& peer) {
  PELMO_ASSERT_ON(m->on_network_thread());
  auto number = static_cast<std::int32_t>(m->next_peer);
  while (m->registry.count(number)) number = static_cast<std::int32_t>(++m->next_peer);
  m->next_peer = static_cast<std::uint32_t>(number) + 1;
  m->registry.emplace(number, peer);
  m->send_message(peer_message("on_extension_handshake", number));
  return number;
}

void wallet_bridge::on_extended(std::int32_t number, const std::string& name,
                                const std::string& payload) {
  PELMO_ASSERT_ON(m->on_network_thread());
  if (m->peer_event_allowed(number)) m->send_message(on_extended_message(number, name, payload));
}

void wallet_bridge::peer_not_interested(std::int32_t number) {
  PELMO_ASSERT_ON(m->on_network_thread());
  if (m->peer_event_allowed(number)) m->send_message(peer_message("peer_not_interested", number));
}

void wallet_bridge::on_peer_disconnected(std::int32_t number) {
  PELMO_ASSERT_ON(m->on_network_thread());
  if (!m->peer_event_allowed(number)) return;
  m->send_message(peer_message("on_peer_disconnected", number));
  m->registry.erase(number);
}

void wallet_bridge::sent_interested(std::int32_t number, std::int64_t remaining) {
  PELMO_ASSERT_ON(m->on_network_thread());
  if (m->peer_event_allowed(number)) m->send_message(sent_interested_message(number, remaining));
}

void wallet_bridge::sent_piece(std::int32_t number, int piece_length, int length) {
  PELMO_ASSERT_ON(m->on_network_thread());
  if (m->peer_event_allowed(number))
    m->send_message(sent_piece_message(number, piece_length, length));
}

void wallet_bridge::sent_request(std::int32_t number, int piece, int offset, int length,
                                 std::int64_t remaining) {
  PELMO_ASSERT_ON(m->on_network_thread());
  if (m->peer_event_allowed(number))
    m->send_message(sent_request_message(number, piece, offset, length, remaining));
}

void wallet_bridge::sent_unchoke(std::int32_t number) {
  PELMO_ASSERT_ON(m->on_network_thread());
  if (m->peer_event_allowed(number)) m->send_message(peer_message("sent_unchoke", number));
}

void wallet_bridge::on_piece_pass(int length, std::int64_t remaining,
                                  const std::vector<std::pair<std::int32_t, std::int32_t>>& peers) {
  PELMO_ASSERT_ON(m->on_network_thread());
  m->send_message(on_piece_pass_message(length, remaining, peers));
}

const std::vector<std::string>& wallet_bridge::extension_names() const {
  PELMO_ASSERT_ON(m->on_network_thread());
  return m->names;
}
const std::string& wallet_bridge::wallet_version() const {
  PELMO_ASSERT_ON(m->on_network_thread());
  return m->version;
}
std::uint8_t wallet_bridge::status() const {
  PELMO_ASSERT_ON(m->on_network_thread());
  return m->status;
}
int wallet_bridge::process_id() const {
  PELMO_ASSERT_ON(m->on_network_thread());
  return m->pid;
}

}  // namespace pelmo::wallet
