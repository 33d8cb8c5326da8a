#pragma once
// Shared pieces of the wallet tests: a network context on its own thread, a
// recorder of wallet alerts, the fake wallet's script and files, and waiting on a
// condition with a deadline. For the test's own thread unless said otherwise.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <libtorrent/entry.hpp>

#include "tests/support/eventually.hpp"
#include "wallet/wallet_alerts.hpp"

namespace pelmo::wallet {

namespace wallet_test {

class io_thread {
 public:
  io_thread() : m_work(m_ctx.get_executor()), m_thread([this] { m_ctx.run(); }) {}
  ~io_thread() {
    m_work.reset();
    m_ctx.stop();
    m_thread.join();
  }
  boost::asio::io_context& context() { return m_ctx; }
  // Runs `f` on the context's thread and returns its result.
  template <typename F>
  auto run(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    boost::asio::post(m_ctx, [&task] { task(); });
    return result.get();
  }

 private:
  boost::asio::io_context m_ctx;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
  std::thread m_thread;
};

// Wallet alerts as short texts: "running VERSION PORT", "lost", "status S",
// "terminated CODE". Any thread.
class alert_log {
 public:
  pelmo::wallet::wallet_alert_callback callback();
  std::vector<std::string> texts() const;
  // Waits until `text` has been seen `count` times.
  bool wait_for(const std::string& text, int count = 1,
                std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_cv;
  std::vector<std::string> m_texts;
};

using loopback::eventually;

std::string hex_of(const lt::entry& e);
std::string read_file(const std::filesystem::path& p);
std::vector<std::string> lines_of(const std::filesystem::path& p);
// How many times the fake wallet has started in `folder`.
int starts_in(const std::filesystem::path& folder);
void write_script(const std::filesystem::path& folder, const std::vector<std::string>& lines);
lt::entry request(const char* method);
std::string fake_wallet_path();
// Ends a fake wallet the test left running.
void kill_process(int pid);

}  // namespace wallet_test

}  // namespace pelmo::wallet
