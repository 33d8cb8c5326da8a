#include "wallet/wallet_bridge.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <filesystem>
#include <limits>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <libtorrent/error_code.hpp>

#include "session/thread_checker.hpp"
#include "wallet/wallet_exception.hpp"
#include "wallet/wallet_message.hpp"
#include "wallet/wallet_peer_registry.hpp"
#include "wallet/wallet_process.hpp"
#include "wallet/wallet_supervisor.hpp"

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

std::optional<wallet_bridge_state> next_wallet_bridge_state(wallet_bridge_state state,
                                                            wallet_bridge_event event) {
  using s = wallet_bridge_state;
  using e = wallet_bridge_event;
  if (state == s::closed) return std::nullopt;
  if (event == e::close) return s::closed;
  if (state == s::stopped) {
    if (event == e::start) return s::watching;
    return std::nullopt;
  }
  switch (event) {
    case e::launch:
      return s::launching;
    case e::connected:
      if (state == s::launching) return s::linked;
      return std::nullopt;
    case e::link_lost:
    case e::process_ended:
      // Once a restart is scheduled, a late report changes nothing.
      if (state == s::relaunching) return std::nullopt;
      return s::watching;
    case e::relaunch:
      if (state == s::watching) return s::relaunching;
      return std::nullopt;
    case e::stop:
      return s::stopped;
    case e::start:
    case e::close:
      return std::nullopt;
  }
  return std::nullopt;
}

// The link and the bridge's life. Handlers hold it weakly: once the bridge is gone
// they do nothing; once it is closed they return at once.
struct wallet_bridge::core : std::enable_shared_from_this<wallet_bridge::core> {
  core(asio::io_context& c, std::string exe, wallet_alert_callback cb, wallet_bridge_options o)
      : ctx(c),
        acceptor(c),
        socket(c),
        executable(std::move(exe)),
        relaunch_timer(c),
        callback(std::move(cb)),
        opt(std::move(o)) {
    if (opt.time_scale < 1) opt.time_scale = 1;
  }

  bool on_network_thread() const { return ctx.get_executor().running_in_this_thread(); }

  asio::io_context& ctx;                                      // not owned; outlives the bridge
  wallet_bridge_state life = wallet_bridge_state::launching;  // moved only by move()
  // Made right after the core by the bridge's constructor; closed by shut().
  std::shared_ptr<wallet_supervisor> supervisor;
  wallet_peer_registry registry;  // emptied by each launch and by stop()

  // The link: listening while a started wallet has not linked, then its socket.
  tcp::acceptor acceptor;
  tcp::socket socket;
  // Changes with every launch, so that late handlers of an old link do nothing.
  std::uint64_t link = 0;
  // Frames not yet written, the bytes they hold, and how many of them the write
  // in progress carries; emptied by each launch.
  std::deque<std::vector<char>> queue;
  std::size_t queued_bytes = 0;
  std::size_t in_flight = 0;
  std::array<char, 65536> read_buffer{};  // one incoming frame
  // What the wallet registered on this link; names emptied by each launch and stop().
  std::vector<std::string> names;
  std::uint16_t atom = 0;
  std::string version;
  int unchoke_slots = 0;  // the last set_unchoke_slots(), sent on every link
  // The port a wallet that was already running printed; the next launch connects
  // to it instead of starting one, once.
  std::uint16_t remembered_port = 0;
  std::uint8_t status = 0;  // the status byte; its changes are alerts

  // The start and its restarts.
  std::string executable;
  asio::steady_timer relaunch_timer;
  clock_type::time_point launch_time;  // when launch() last ran
  std::int64_t relaunch_delay = 0;     // nanoseconds, before `time_scale` divides it
  std::thread preparation;             // runs `opt.prepare`; joined before the next and at the end

  wallet_alert_callback callback;  // cleared by shut()
  wallet_bridge_options opt;

  std::weak_ptr<core> weak() { return weak_from_this(); }

  bool closed() const { return life == wallet_bridge_state::closed; }
  bool stopped() const { return life == wallet_bridge_state::stopped; }

  // Moves the life by `event`; false when the event does nothing there.
  bool move(wallet_bridge_event event) {
    const auto next = next_wallet_bridge_state(life, event);
    if (!next) return false;
    life = *next;
    return true;
  }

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

  // --- launching ----------------------------------------------------------------

  void launch() {
    if (!move(wallet_bridge_event::launch)) return;
    names.clear();
    for (auto& p : registry.alive()) p->disconnect(lt::errors::torrent_not_ready);
    registry.clear();
    queue.clear();
    queued_bytes = 0;
    in_flight = 0;
    ++link;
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
          if (!s->closed() && l == s->link) s->on_connected(ec);
        });
        return;
      }
      log("Connecting to the running wallet on port {}", target.port());
      socket.async_connect(target, [w = weak(), l = link](const error_code& e) {
        const auto s = w.lock();
        if (!s) return;
        if (s->closed() || l != s->link) return;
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
        if (!s || s->closed() || l != s->link) return;
        s->start_process({}, port, program);
      });
    });
  }

  void join_preparation() {
    if (!preparation.joinable()) return;
    // The preparation's own thread can let go of the last hold on the core: it
    // cannot wait for itself, and it is ending anyway.
    if (preparation.get_id() == std::this_thread::get_id())
      preparation.detach();
    else
      preparation.join();
  }

  void start_process(error_code ec, std::uint16_t port, const std::string& program) {
    if (!ec && stopped()) {
      // Stopped while the program was being prepared: nothing starts.
      error_code ignored;
      acceptor.close(ignored);
      return;
    }
    if (!ec) ec = make_error(supervisor->start(program, port));
    // Accept only once a wallet runs: an accept aborted by a failed start would
    // end as a lost link of a wallet that never ran.
    if (!ec) start_accept();
    if (ec) {
      log("Can't start the wallet {}: {}", executable, ec.message());
      error_code ignored;
      acceptor.close(ignored);
      set_status(1);
      stop();
      return;
    }
    log("Started the wallet (pid {}) for port {}", supervisor->pid(), port);
  }

  static error_code make_error(const std::error_code& e) {
    return e ? error_code(e.value(), boost::system::generic_category()) : error_code();
  }

  // The supervisor's report of the process's end.
  void on_process_exit(std::uint32_t code, const error_code& ec, std::uint16_t running_port) {
    move(wallet_bridge_event::process_ended);
    deliver(alert_wallet_terminated(code, ec));
    supervisor->cancel_kill();
    error_code ignored;
    acceptor.close(ignored);
    if (code == exit_already_running && running_port != 0) remembered_port = running_port;
    set_status(stopped() ? 0 : 1);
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
      if (s->closed() || l != s->link) return;
      s->on_accepted(e);
    });
  }

  void on_accepted(const error_code& e) {
    if (!e) {
      error_code ec;
      const auto remote = socket.remote_endpoint(ec);
      const auto local = socket.local_endpoint(ec);
      if (ec || !supervisor->running() ||
          !connection_belongs_to(supervisor->pid(), remote.port(), local.port())) {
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
    move(wallet_bridge_event::connected);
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
                       if (s->closed() || l != s->link) return;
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
                       if (s->closed() || l != s->link) return;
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
    if (closed() || l != link || !socket.is_open()) return;
    read_header();
  }

  void on_connection_lost(const error_code& e) {
    move(wallet_bridge_event::link_lost);
    deliver(alert_wallet_connection_lost(e));
    set_status(stopped() ? 0 : 1);
    close_socket();
    check_process();
  }

  // Without a link: a wallet that runs is killed after the kill delay (its end then
  // restarts it), one that has ended is restarted after the back-off.
  void check_process() {
    if (stopped() || closed()) return;
    if (supervisor->running()) return supervisor->kill_after(opt.kill_delay);
    if (!move(wallet_bridge_event::relaunch)) return;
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
      if (s->closed() || e) return;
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
      if (s->closed() || l != s->link) return;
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

  void dispatch(const wallet_request& r) {
    switch (r.kind) {
      case wallet_request::send_extended:
        if (auto p = registry.find(r.peer); p && !r.msg_id.empty() && !r.msg.empty())
          p->send_extended(r.msg_id, r.msg);
        break;
      case wallet_request::set_unchoke_priority:
        if (auto p = registry.find(r.peer)) p->unchoke_priority = r.priority;
        break;
      case wallet_request::choke_all:
        for (auto& p : registry.alive()) p->choke();
        break;
      case wallet_request::ban_peer:
        if (auto p = registry.find(r.peer)) p->ban();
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
    return !stopped() && registry.contains(number);
  }

  void set_unchoke_slots(int n) {
    unchoke_slots = n;
    send_message(unchoke_slots_message(n));
  }

  void stop() {
    move(wallet_bridge_event::stop);
    error_code ignored;
    acceptor.close(ignored);
    close_socket();
    supervisor->cancel_kill();
    relaunch_timer.cancel();
    registry.clear();
    names.clear();
  }

  ~core() {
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
    move(wallet_bridge_event::close);
    join_preparation();
    callback = nullptr;
    supervisor->close();
    relaunch_timer.cancel();
    error_code ignored;
    acceptor.close(ignored);
    close_socket();
  }
};

wallet_bridge::wallet_bridge(asio::io_context& ctx, std::string executable,
                             std::vector<std::string> args, std::string start_folder,
                             wallet_alert_callback callback, wallet_bridge_options options)
    : m(std::make_shared<core>(ctx, std::move(executable), std::move(callback),
                               std::move(options))) {
  m->supervisor = std::make_shared<wallet_supervisor>(
      ctx, absolute_folder(start_folder), std::move(args), m->opt.time_scale, m->opt.log,
      [w = std::weak_ptr<core>(m)](std::uint32_t code, const error_code& ec, std::uint16_t port) {
        if (const auto s = w.lock(); s && !s->closed()) s->on_process_exit(code, ec, port);
      });
  // The first launch runs where every later one does, never beside the network thread.
  asio::post(ctx, [w = std::weak_ptr<core>(m)] {
    if (const auto s = w.lock()) s->launch();
  });
}

// The core goes with the bridge (handlers only hold it weakly), closing its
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
  if (m->move(wallet_bridge_event::start)) m->check_process();
}

void wallet_bridge::stop() {
  PELMO_ASSERT_ON(m->on_network_thread());
  m->stop();
}

void wallet_bridge::cancel() {
  PELMO_ASSERT_ON(m->on_network_thread());
  m->stop();
  m->supervisor->cancel_wait();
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
  const std::int32_t number = m->registry.add(peer);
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
  return m->supervisor->pid();
}
wallet_bridge_state wallet_bridge::state() const {
  PELMO_ASSERT_ON(m->on_network_thread());
  return m->life;
}

}  // namespace pelmo::wallet
