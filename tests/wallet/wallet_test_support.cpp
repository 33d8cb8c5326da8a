/*
 * Holds helpers for the wallet tests. alert_log turns wallet alerts into short texts under a mutex
 * and wakes its waiters through a condition variable. Other helpers do the following: hex_of
 * bencodes a request and spells it as hex for the fake wallet's script, read_file and lines_of
 * read what the fake wallet writes, starts_in counts "start" lines in its args.txt, write_script
 * replaces its script, and kill_process ends a leftover wallet process.
 */
#include "tests/wallet/wallet_test_support.hpp"

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include <libtorrent/bencode.hpp>

namespace pelmo::wallet {

namespace wallet_test {

pelmo::wallet::wallet_alert_callback alert_log::callback() {
  // Captures `this`, so the log must outlive every caller of the callback. An alert of any other
  // kind is recorded as an empty text.
  return [this](const pelmo::wallet::alert& a) {
    std::string text;
    if (auto* r = dynamic_cast<const pelmo::wallet::alert_wallet_running*>(&a))
      text = "running " + r->version + " " + std::to_string(r->webui_port);
    else if (dynamic_cast<const pelmo::wallet::alert_wallet_connection_lost*>(&a))
      text = "lost";
    else if (auto* s = dynamic_cast<const pelmo::wallet::alert_wallet_status_changed*>(&a))
      text = "status " + std::to_string(s->status);
    else if (auto* t = dynamic_cast<const pelmo::wallet::alert_wallet_terminated*>(&a))
      text = "terminated " + std::to_string(t->exit_code);
    // The notify happens under the lock, so a waiter sees the new text when it wakes.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_texts.push_back(text);
    m_cv.notify_all();
  };
}

std::vector<std::string> alert_log::texts() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_texts;
}

bool alert_log::wait_for(const std::string& text, int count,
                         std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(m_mutex);
  // Counts exact matches only. Returns false if `count` is not reached before the timeout.
  return m_cv.wait_for(lock, timeout,
                       [&] { return std::count(m_texts.begin(), m_texts.end(), text) >= count; });
}

// Bencodes the entry, then writes two lowercase hex digits per byte. For example, byte 0x64
// becomes "64".
std::string hex_of(const lt::entry& e) {
  std::string body;
  lt::bencode(std::back_inserter(body), e);
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : body) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// A missing file gives an empty string.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines_of(const std::filesystem::path& p) {
  std::vector<std::string> out;
  std::istringstream in(read_file(p));
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Only lines that are exactly "start" are counted.
int starts_in(const std::filesystem::path& folder) {
  const auto lines = lines_of(folder / "args.txt");
  return static_cast<int>(std::count(lines.begin(), lines.end(), "start"));
}

// Replaces any earlier script, one step per line.
void write_script(const std::filesystem::path& folder, const std::vector<std::string>& lines) {
  std::ofstream out(folder / "fake_wallet.script");
  for (const auto& l : lines) out << l << "\n";
}

lt::entry request(const char* method) {
  lt::entry e(lt::entry::dictionary_t);
  e["method"] = method;
  return e;
}

std::string fake_wallet_path() { return FAKE_WALLET_PATH; }

void kill_process(int pid) {
  // The check keeps 0 and -1 from reaching kill, where they would signal the process group or
  // every process.
  if (pid > 0) ::kill(pid, SIGKILL);
}

}  // namespace wallet_test

}  // namespace pelmo::wallet
