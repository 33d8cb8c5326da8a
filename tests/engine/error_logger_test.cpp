/*
 * Tests the error logger in two layers. The first layer feeds is_ordinary_disconnect and
 * is_tls_unknown_protocol tables of error codes. The second layer builds a real libtorrent
 * session, an alert_dispatcher, the logger writing to a test_log_sink, and a seen_recorder
 * subscribed after the logger. The recorder copies each alert it gets, and by then the logger has
 * already seen that alert. Each test drives the session into a storage, listen, resume or peer
 * failure, waits through wait_for (which pumps alerts through the dispatcher), and then looks in
 * the sink for the line built from the recorded category, value and alert text. Peer failures come
 * from raw_peer, a thread speaking plain BitTorrent over a loopback socket.
 */
#include "engine/error_logger.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <spdlog/logger.h>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>

#include "engine/alert_numbers.hpp"
#include "tests/support/loopback_swarm.hpp"
#include "tests/support/test_log_sink.hpp"

namespace pelmo::engine {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Which peer disconnections are ordinary

lt::error_code ssl_error(int reason) {
  // ERR_PACK combines the SSL library, function 0 and the reason into one OpenSSL code, and the
  // code is put in asio's ssl category, so both the category and the reason are there for the
  // classifiers to check.
  return lt::error_code(static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, reason)),
                        boost::asio::error::get_ssl_category());
}

// Engine error numbers only mean something in libtorrent's category; the same number in another
// category is a different error, which some of the rows below rely on.
lt::error_code engine_error(int value) { return lt::error_code(value, lt::libtorrent_category()); }

struct disconnect_case {
  const char* name;
  lt::error_code error;
  bool ordinary;
};

TEST(error_logger_rules, OrdinaryDisconnections) {
  namespace asio_error = boost::asio::error;
  namespace errc = boost::system::errc;
  // Rows that should count as ordinary come first, then rows that should not. Several rows that
  // are not ordinary reuse a number from an ordinary row under another category (system 2,
  // ECONNRESET in the engine category), so a classifier that compared numbers alone would fail
  // here.
  const disconnect_case cases[] = {
      {"connection reset", asio_error::connection_reset, true},
      {"connection reset as a generic condition", errc::make_error_code(errc::connection_reset),
       true},
      {"connection aborted", asio_error::connection_aborted, true},
      {"connection refused", asio_error::connection_refused, true},
      {"timed out", asio_error::timed_out, true},
      {"end of file", asio_error::eof, true},
      {"host unreachable", asio_error::host_unreachable, true},
      {"network unreachable", asio_error::network_unreachable, true},
      {"broken pipe", asio_error::broken_pipe, true},
      {"TLS unknown protocol", ssl_error(SSL_R_UNKNOWN_PROTOCOL), true},
      {"connected to ourselves", engine_error(lt::errors::self_connection), true},
      {"torrent removed", engine_error(lt::errors::torrent_removed), true},
      {"torrent aborted", engine_error(lt::errors::torrent_aborted), true},
      {"stopping torrent", engine_error(lt::errors::stopping_torrent), true},
      {"session is closing", engine_error(lt::errors::session_closing), true},
      {"duplicate peer-id", engine_error(lt::errors::duplicate_peer_id), true},
      {"engine time-out", engine_error(lt::errors::timed_out), true},
      {"no handshake", engine_error(lt::errors::timed_out_no_handshake), true},
      {"upload to upload", engine_error(lt::errors::upload_upload_connection), true},

      {"invalid message", engine_error(lt::errors::invalid_message), false},
      {"inactivity time-out", engine_error(lt::errors::timed_out_inactivity), false},
      {"too many corrupt pieces", engine_error(lt::errors::too_many_corrupt_pieces), false},
      {"other TLS reason", ssl_error(SSL_R_WRONG_VERSION_NUMBER), false},
      {"other network-library error", asio_error::already_open, false},
      {"system 2 is not end of file", lt::error_code(2, boost::system::system_category()), false},
      {"reset's number in the engine's category", engine_error(ECONNRESET), false},
      {"no such file", errc::make_error_code(errc::no_such_file_or_directory), false},
  };
  for (const auto& c : cases) {
    // Names the failing row in the gtest output, since all rows share one EXPECT.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_ordinary_disconnect(c.error), c.ordinary);
  }
}

TEST(error_logger_rules, TlsUnknownProtocol) {
  EXPECT_TRUE(is_tls_unknown_protocol(ssl_error(SSL_R_UNKNOWN_PROTOCOL)));
  EXPECT_FALSE(is_tls_unknown_protocol(ssl_error(SSL_R_WRONG_VERSION_NUMBER)));
  // Same numeric value as the unknown-protocol code but in the system category; it must be
  // rejected, so the category is checked as well as the reason.
  EXPECT_FALSE(is_tls_unknown_protocol(
      lt::error_code(ssl_error(SSL_R_UNKNOWN_PROTOCOL).value(), boost::system::system_category())));
}

// ---------------------------------------------------------------------------
// A session, its dispatcher and the error logger, fed with real alerts

// A copy of the fields the tests look at; the alert itself dies with the next batch.
struct seen_alert {
  // The alert's type number, compared by first() against what wait_for asks for.
  int type = 0;
  std::string message;
  std::string category;
  // Stays 0, with category empty, when the alert is none of the error-carrying types tried in
  // handle_alert.
  int value = 0;
};

template <typename Alert>
bool copy_error(const lt::alert* a, seen_alert& s) {
  // Null when the alert is of another type; the false return then lets the || chain in
  // handle_alert try the next type.
  const auto* t = lt::alert_cast<Alert>(a);
  if (!t) return false;
  s.category = t->error.category().name();
  s.value = t->error.value();
  return true;
}

// Subscribed after the error logger to the same types (and two progress types), so
// by the time it sees an alert the logger has handled it.
class seen_recorder : public alert_observer {
 public:
  // The first thirteen numbers are the logger's own list, as asserted in
  // SubscribesItsTypesInOrderAndLeavesOnDestruction, without its mmap_cache entry. The three alert
  // types after them are the ones the tests wait on without the logger handling them.
  explicit seen_recorder(alert_dispatcher& d) : m_dispatcher(d) {
    d.subscribe(this, {24, 22, 38, 36, 34, 8, 64, 18, 43, 44, 46, 48, 25,
                       lt::torrent_checked_alert::alert_type, lt::torrent_paused_alert::alert_type,
                       lt::save_resume_data_alert::alert_type});
  }
  // Leaves the dispatcher so it never calls a destroyed recorder.
  ~seen_recorder() override { m_dispatcher.unsubscribe(this); }

  void handle_alert(const lt::alert* a) override {
    seen_alert s;
    s.type = a->type();
    s.message = a->message();
    // The chain's result is thrown away; || is used only so that copying stops at the first alert
    // type that matches.
    copy_error<lt::peer_disconnected_alert>(a, s) || copy_error<lt::peer_error_alert>(a, s) ||
        copy_error<lt::save_resume_data_failed_alert>(a, s) ||
        copy_error<lt::torrent_delete_failed_alert>(a, s) ||
        copy_error<lt::storage_moved_failed_alert>(a, s) ||
        copy_error<lt::file_rename_failed_alert>(a, s) ||
        copy_error<lt::torrent_error_alert>(a, s) || copy_error<lt::file_error_alert>(a, s) ||
        copy_error<lt::listen_failed_alert>(a, s);
    // The mutex guards m_seen between handle_alert and first().
    std::lock_guard<std::mutex> l(m_mutex);
    m_seen.push_back(std::move(s));
  }

  // Returns a copy of the earliest recorded alert of that type. m_seen is never cleared, so asking
  // again for a type already seen returns that first one at once.
  std::optional<seen_alert> first(int type) {
    std::lock_guard<std::mutex> l(m_mutex);
    for (const auto& s : m_seen) {
      if (s.type == type) return s;
    }
    return std::nullopt;
  }

 private:
  alert_dispatcher& m_dispatcher;
  std::mutex m_mutex;
  std::vector<seen_alert> m_seen;
};

lt::settings_pack engine_settings(const std::string& listen = "127.0.0.1:0") {
  lt::settings_pack p = loopback::test_settings();
  // Port 0 lets the system pick a free port, which the peer tests read back with listen_port().
  p.set_str(lt::settings_pack::listen_interfaces, listen);
  // The hand-written peer below speaks plain BitTorrent without encryption.
  p.set_int(lt::settings_pack::out_enc_policy, lt::settings_pack::pe_disabled);
  p.set_int(lt::settings_pack::in_enc_policy, lt::settings_pack::pe_disabled);
  return p;
}

// Members are built in declaration order: folder, data, info and sink before ses, and ses before
// the dispatcher that takes it. The constructor body then creates the logger before the recorder,
// which gives the subscription order the recorder relies on.
class logged_engine {
 public:
  explicit logged_engine(const lt::settings_pack& settings = engine_settings())
      : ses(settings), dispatcher(ses) {
    // The spdlog logger is named "lt-error", which is why every expected line starts with
    // "[lt-error]".
    logger = std::make_unique<error_logger>(dispatcher,
                                            std::make_shared<spdlog::logger>("lt-error", sink));
    seen = std::make_unique<seen_recorder>(dispatcher);

    data = folder.path() / "data";
    fs::create_directories(folder.path() / "empty");
    // 100000 bytes in 16384-byte pieces gives 7 pieces: six full ones of 98304 bytes in all and a
    // last one of 1696 bytes.
    loopback::write_random_file(data / "a.bin", 100000);
    // A regular file, so no folder can be created under it; below_plain_file points there to make
    // storage operations fail.
    std::ofstream(folder.path() / "plain") << "a file, not a folder";
    info = loopback::make_torrent(data / "a.bin", folder.path() / "a.torrent", 16384).info;
  }

  ~logged_engine() {
    // The recorder and then the logger unsubscribe while the dispatcher and session they point to
    // still exist.
    seen.reset();
    logger.reset();
  }

  lt::torrent_handle add(const fs::path& save_path) {
    lt::add_torrent_params atp;
    atp.ti = info;
    atp.save_path = save_path.string();
    // Started at once, not on the queue's next pass a second later.
    atp.flags &= ~(lt::torrent_flags::auto_managed | lt::torrent_flags::paused);
    return ses.add_torrent(atp);
  }

  // Adds the torrent over its data and waits until it is checked.
  lt::torrent_handle add_seeded() {
    lt::torrent_handle h = add(data);
    // A helper returning a value cannot use ASSERT, so it throws instead, and gtest counts the
    // uncaught exception as a test failure.
    if (!wait_for(lt::torrent_checked_alert::alert_type)) throw std::runtime_error("not checked");
    return h;
  }

  std::optional<seen_alert> wait_for(int type, std::chrono::seconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Checked first, so an alert recorded by an earlier call returns without pumping again.
      if (auto s = seen->first(type)) return s;
      // On timeout it returns nullopt without a last dispatch, and callers ASSERT on the result.
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      ses.wait_for_alert(20ms);
      // Delivers the queued alerts to the logger and then to the recorder, on this thread.
      dispatcher.dispatch();
    }
  }

  std::string below_plain_file() const { return (folder.path() / "plain" / "below").string(); }

  loopback::temp_folder folder{"pelmo-error-logger"};
  fs::path data;
  std::shared_ptr<lt::torrent_info> info;
  // Shared because the logger writes to it and the tests read it through lines() and contains().
  std::shared_ptr<test_log_sink> sink = std::make_shared<test_log_sink>();
  lt::session ses;
  alert_dispatcher dispatcher;
  std::unique_ptr<error_logger> logger;
  std::unique_ptr<seen_recorder> seen;
};

// "<name> (category:value) <alert text>" at error level.
std::string error_line(const char* name, const seen_alert& s) {
  // For example, name "file-error" with category "system" and value 20 gives "[lt-error] [error]
  // file-error (system:20) " followed by the alert's message.
  return "[lt-error] [error] " + std::string(name) + " (" + s.category + ":" +
         std::to_string(s.value) + ") " + s.message;
}

TEST(error_logger, SubscribesItsTypesInOrderAndLeavesOnDestruction) {
  logged_engine e;
  // The logger's subscriptions must come in this exact order and end with the mmap_cache number.
  EXPECT_EQ(e.dispatcher.subscribed_types(e.logger.get()),
            (std::vector<int>{24, 22, 38, 36, 34, 8, 64, 18, 43, 44, 46, 48, 25,
                              alert_numbers::mmap_cache}));

  // After the logger is gone, the recorder still gets the file error, so the empty sink shows the
  // logger really left the dispatcher.
  e.logger.reset();
  e.add(e.below_plain_file());
  ASSERT_TRUE(e.wait_for(lt::file_error_alert::alert_type));
  EXPECT_TRUE(e.sink->lines().empty());
}

struct expected_line {
  int type;
  const char* name;
};

struct storage_case {
  const char* name;
  // A factory, because each case builds its own engine and the listen case needs other settings at
  // construction.
  std::function<lt::settings_pack()> settings;
  std::function<void(logged_engine&)> act;
  std::vector<expected_line> lines;
  const char* error;  // category:value on Linux
};

TEST(error_logger, StorageAndListenErrorsAreLoggedWithCategoryValueAndAlertText) {
  const storage_case cases[] = {
      {"save path runs through a plain file",
       [] { return engine_settings(); },
       [](logged_engine& e) { e.add(e.below_plain_file()); },
       {{lt::file_error_alert::alert_type, "file-error"},
        {lt::torrent_error_alert::alert_type, "torrent-error"}},
       "system:20"},
      {"move below a plain file",
       [] { return engine_settings(); },
       [](logged_engine& e) { e.add_seeded().move_storage(e.below_plain_file()); },
       {{lt::storage_moved_failed_alert::alert_type, "storage-move-failed"}},
       "system:20"},
      {"rename below a plain file",
       [] { return engine_settings(); },
       [](logged_engine& e) {
         // The new name lies below the plain file, so the rename cannot create its folder.
         e.add_seeded().rename_file(lt::file_index_t{0}, e.below_plain_file());
       },
       {{lt::file_rename_failed_alert::alert_type, "file-rename-failed"}},
       "system:20"},
      {"delete blocked by a folder in the file's place",
       [] { return engine_settings(); },
       [](logged_engine& e) {
         lt::torrent_handle h = e.add_seeded();
         fs::remove(e.data / "a.bin");
         // The file's place is now a non-empty folder, so deleting the torrent's files fails
         // there.
         fs::create_directories(e.data / "a.bin" / "inside");
         e.ses.remove_torrent(h, lt::session::delete_files);
       },
       {{lt::torrent_delete_failed_alert::alert_type, "storage-delete-failed"}},
       "system:39"},
      // A documentation address: never assigned to this machine.
      {"listen on an address the machine lacks",
       [] { return engine_settings("192.0.2.1:0"); },
       [](logged_engine&) {},
       {{lt::listen_failed_alert::alert_type, "listen-error"}},
       "system:99"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh engine per case, so first() only sees this case's alerts and not an earlier case's
    // alert of the same type.
    logged_engine e(c.settings());
    c.act(e);
    for (const auto& want : c.lines) {
      SCOPED_TRACE(want.name);
      // One case may expect several alerts; each is looked up by its own type, and the first of
      // that type is used.
      const auto s = e.wait_for(want.type);
      ASSERT_TRUE(s);
      // The recorded code must match the expected category and value before the logged line, built
      // from the same record, is looked for.
      EXPECT_EQ(s->category + ":" + std::to_string(s->value), c.error);
      const auto lines = e.sink->lines();
      EXPECT_NE(std::find(lines.begin(), lines.end(), error_line(want.name, *s)), lines.end())
          << "lines: " << ::testing::PrintToString(lines);
    }
  }
}

TEST(error_logger, ResumeDataNotModifiedIsNotLogged) {
  logged_engine e;
  lt::torrent_handle h = e.add_seeded();
  // The first save must finish before the second call, so the second finds nothing modified since.
  h.save_resume_data();
  ASSERT_TRUE(e.wait_for(lt::save_resume_data_alert::alert_type));
  h.save_resume_data(lt::torrent_handle::only_if_modified);

  // With nothing changed, the engine answers with a failed alert whose error is
  // resume_data_not_modified; the logger must not write it as a failure.
  const auto s = e.wait_for(lt::save_resume_data_failed_alert::alert_type);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->value, static_cast<int>(lt::errors::resume_data_not_modified));
  EXPECT_FALSE(e.sink->contains("save-resume-failed"));
}

TEST(error_logger, DeletingTheFilesOfAMagnetWithoutMetadataIsNoError) {
  // The engine answers with a "failed" alert that carries no error.
  logged_engine e;
  lt::add_torrent_params atp;
  // Added by info hash alone, with no torrent file, so the torrent has no metadata and no files to
  // delete.
  atp.info_hashes.v1 = lt::sha1_hash("0123456789abcdef0123");
  atp.save_path = e.data.string();
  e.ses.remove_torrent(e.ses.add_torrent(atp), lt::session::delete_files);

  const auto s = e.wait_for(lt::torrent_delete_failed_alert::alert_type);
  ASSERT_TRUE(s);
  // A value of 0 is the "no error" this test expects the logger to pass over.
  EXPECT_EQ(s->value, 0);
  EXPECT_FALSE(e.sink->contains("storage-delete-failed"));
}

// ---------------------------------------------------------------------------
// Peer errors, from a hand-written peer on 127.0.0.1 that the session connects to

class raw_peer {
 public:
  // close hangs up after its own handshake. wrong_info_hash answers with a hash no torrent has.
  // unknown_message sends a message id that does not exist. request_while_lacking asks for a piece
  // the session lacks. bad_data answers requests with junk blocks.
  enum class mode { close, wrong_info_hash, unknown_message, request_while_lacking, bad_data };

  // With a session port the peer dials the session (its answer is immediate);
  // without one it listens and waits for the session to connect out.
  raw_peer(mode m, const lt::sha1_hash& info_hash, int num_pieces, int session_port = 0)
      : m_mode(m), m_info_hash(info_hash), m_num_pieces(num_pieces) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    bool ok = fd >= 0;
    if (session_port) {
      m_conn = fd;
      addr.sin_port = htons(static_cast<std::uint16_t>(session_port));
      // The connect completes before the thread starts, so the session has the connection as soon
      // as the constructor returns.
      ok = ok && connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
    } else {
      m_listen = fd;
      ok = ok && bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && listen(fd, 4) == 0;
    }
    // Reads back the local port: the listening port, or the ephemeral source port when dialing. In
    // both cases this is the port the session reports for this peer.
    if (!ok || getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      if (fd >= 0) close(fd);
      throw std::runtime_error("raw peer has no socket");
    }
    m_port = ntohs(addr.sin_port);
    // Started last, once every field the thread reads has been set.
    m_thread = std::thread([this] { run(); });
  }

  ~raw_peer() {
    {
      std::lock_guard<std::mutex> l(m_mutex);
      m_stopping = true;
      if (m_listen >= 0) shutdown(m_listen, SHUT_RDWR);
      if (m_conn >= 0) shutdown(m_conn, SHUT_RDWR);
    }
    m_thread.join();
    // Descriptors are closed only after join, so the thread never uses a closed descriptor.
    if (m_conn >= 0) close(m_conn);
    if (m_listen >= 0) close(m_listen);
  }

  lt::tcp::endpoint endpoint() const {
    return {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(m_port)};
  }
  // As the session names this peer.
  std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }

 private:
  // Big-endian, as BitTorrent length prefixes are; 13 becomes the bytes 0, 0, 0, 13.
  static void put32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      out.push_back(static_cast<char>((v >> shift) & 0xff));
    }
  }
  static std::uint32_t get32(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           p[3];
  }
  bool read_exact(void* buf, std::size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
      const ssize_t r = recv(m_conn, p, n, 0);
      // 0 means the session closed the connection; both that and an error end the exchange.
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  bool write_all(const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
      // MSG_NOSIGNAL makes a write to a closed connection fail with an error instead of raising
      // SIGPIPE in the test process.
      const ssize_t r = send(m_conn, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      if (r <= 0) return false;
      done += static_cast<std::size_t>(r);
    }
    return true;
  }

  // 1 + 19 + 8 + 20 + 20 = 68 bytes, the same size serve reads from the session.
  std::string handshake() const {
    std::string out;
    out.push_back(19);
    out += "BitTorrent protocol";
    out += std::string(8, '\0');  // no extensions
    if (m_mode == mode::wrong_info_hash) {
      out += std::string(20, 'w');
    } else {
      out.append(m_info_hash.data(), 20);
    }
    out += "-XX0000-012345678901";
    return out;
  }

  // Have-all bitfield and unchoke, then what the mode calls for.
  std::string opening_messages() const {
    std::string out;
    // One bit per piece, most significant bit first. For 7 pieces: (7 + 7) / 8 = 1 byte, with bits
    // 0x80 down to 0x02 set, giving 0xfe, and the spare low bit left clear.
    const int bytes = (m_num_pieces + 7) / 8;
    std::string have(bytes, '\0');
    for (int i = 0; i < m_num_pieces; ++i) have[i / 8] |= static_cast<char>(0x80 >> (i % 8));
    // The length prefix counts the message id as well as the payload.
    put32(out, 1 + bytes);
    out.push_back(5);  // bitfield
    out += have;
    put32(out, 1);
    out.push_back(1);  // unchoke
    if (m_mode == mode::unknown_message) {
      put32(out, 1);
      out.push_back(99);
    }
    if (m_mode == mode::request_while_lacking) {
      // 13 bytes are the id plus index, begin and length, each four bytes. The torrent was added
      // over an empty folder, so the session has no piece 0 to serve.
      put32(out, 13);
      out.push_back(6);  // request piece 0, first block
      put32(out, 0);
      put32(out, 0);
      put32(out, 16384);
    }
    return out;
  }

  void run() {
    // serve returns on every path, success or failure, and the shutdown after it always follows.
    serve();
    // Hang up, so the session sees the end of the stream at once.
    std::lock_guard<std::mutex> l(m_mutex);
    if (m_conn >= 0) shutdown(m_conn, SHUT_RDWR);
  }

  void serve() {
    unsigned char theirs[68];
    if (m_listen >= 0) {
      // Blocks until the session dials, or until the destructor shuts the listening socket down.
      const int conn = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      {
        std::lock_guard<std::mutex> l(m_mutex);
        if (conn < 0) return;
        // Stored under the lock so the destructor can shut it down; if the destructor already ran
        // its shutdowns, m_stopping makes serve return before blocking.
        m_conn = conn;
        if (m_stopping) return;
      }
      // The listening side reads the session's handshake before answering. In close mode it hangs
      // up without answering.
      if (!read_exact(theirs, sizeof(theirs)) || m_mode == mode::close) return;
      if (!write_all(handshake())) return;
    } else {
      if (!write_all(handshake())) return;
      if (m_mode == mode::close) return;
      if (!read_exact(theirs, sizeof(theirs))) return;
    }
    // After a wrong info hash the peer sends nothing more and waits for the session to hang up.
    if (m_mode != mode::wrong_info_hash && !write_all(opening_messages())) return;

    // Answer block requests with junk until the session hangs up.
    for (;;) {
      unsigned char len_bytes[4];
      if (!read_exact(len_bytes, 4)) return;
      // A zero length is a keep-alive, and the empty vector skips the read.
      std::vector<unsigned char> msg(get32(len_bytes));
      if (!msg.empty() && !read_exact(msg.data(), msg.size())) return;
      // Only bad_data answers, and only to request messages, which are 13 bytes with id 6.
      if (m_mode != mode::bad_data || msg.size() != 13 || msg[0] != 6) continue;
      // The requested length sits after the id (1 byte), index (4 bytes) and begin (4 bytes).
      const std::uint32_t length = get32(&msg[9]);
      std::string piece;
      // For a 16384-byte block the prefix is 9 + 16384 = 16393: the id, index, begin and the
      // block.
      put32(piece, 9 + length);
      piece.push_back(7);
      piece.append(reinterpret_cast<const char*>(&msg[1]), 8);  // index, begin
      piece += std::string(length, 'z');
      if (!write_all(piece)) return;
    }
  }

  mode m_mode;
  lt::sha1_hash m_info_hash;
  int m_num_pieces;
  int m_port = 0;
  // Guards m_listen, m_conn and m_stopping between the peer thread and the destructor.
  std::mutex m_mutex;
  int m_listen = -1;
  int m_conn = -1;
  bool m_stopping = false;
  std::thread m_thread;
};

struct peer_case {
  const char* name;
  raw_peer::mode mode;
  bool session_dials;  // else the peer dials the session
  int type;
  // The whole expected line; empty: nothing is written for this alert.
  std::function<std::string(const raw_peer&, const seen_alert&)> line;
};

TEST(error_logger, PeerErrorsFromARealConnection) {
  const peer_case cases[] = {
      {"peer hangs up after the handshake", raw_peer::mode::close, false,
       lt::peer_disconnected_alert::alert_type,
       [](const raw_peer&, const seen_alert&) { return std::string(); }},
      // Only a connection the session made can meet a wrong info-hash.
      {"peer answers for another torrent", raw_peer::mode::wrong_info_hash, true,
       lt::peer_disconnected_alert::alert_type,
       [](const raw_peer& p, const seen_alert&) {
         // This disconnect is logged at warning level, not error, and gives the peer's address and
         // the connection's kind.
         return "[lt-error] [warning] disconnect [" + p.address() +
                "][bittorrent] (libtorrent:39) invalid info-hash";
       }},
      {"peer sends an unknown message", raw_peer::mode::unknown_message, false,
       lt::peer_error_alert::alert_type,
       [](const raw_peer& p, const seen_alert&) {
         return "[lt-error] [error] error [" + p.address() + "] (libtorrent:68) invalid message";
       }},
      {"peer asks for a piece we lack", raw_peer::mode::request_while_lacking, false,
       lt::invalid_request_alert::alert_type,
       [](const raw_peer&, const seen_alert& s) {
         // Only the logger's name is added before the alert's own message.
         return "[lt-error] [error] invalid-request " + s.message;
       }},
      {"peer sends corrupt blocks", raw_peer::mode::bad_data, false,
       lt::hash_failed_alert::alert_type,
       [](const raw_peer&, const seen_alert& s) {
         return "[lt-error] [error] hash-failed " + s.message;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logged_engine e;
    // The data folder is empty, so the session has no pieces and asks peers for blocks.
    lt::torrent_handle h = e.add(e.folder.path() / "empty");
    ASSERT_TRUE(e.wait_for(lt::torrent_checked_alert::alert_type));
    std::optional<raw_peer> peer;
    if (c.session_dials) {
      // The session dials: the peer listens, and connect_peer points the torrent at it.
      peer.emplace(c.mode, e.info->info_hashes().v1, e.info->num_pieces());
      h.connect_peer(peer->endpoint());
    } else {
      // The peer needs the session's real listening port to dial it.
      ASSERT_NE(e.ses.listen_port(), 0);
      peer.emplace(c.mode, e.info->info_hashes().v1, e.info->num_pieces(), e.ses.listen_port());
    }

    const auto s = e.wait_for(c.type);
    ASSERT_TRUE(s);
    const std::string expected = c.line(*peer, *s);
    const auto lines = e.sink->lines();
    if (expected.empty()) {
      EXPECT_EQ(s->category + ":" + std::to_string(s->value), "asio.misc:2");  // end of file
      // An ordinary disconnect must produce no line at all.
      EXPECT_FALSE(e.sink->contains("disconnect")) << ::testing::PrintToString(lines);
    } else {
      EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end())
          << "expected: " << expected << "\nlines: " << ::testing::PrintToString(lines);
    }
    // The engine's disk thread can fail (boost::bad_get) when a torrent that has
    // just failed a hash check is removed or the session closes at once; a paused
    // torrent has finished its disk jobs.
    h.pause();
    // The case's engine is destroyed only once the torrent is paused.
    ASSERT_TRUE(e.wait_for(lt::torrent_paused_alert::alert_type));
  }
}

}  // namespace

}  // namespace pelmo::engine
