#pragma once
// Counts the bytes the engine read from disk for `read_piece` requests, from the
// read-piece alerts, so tests and benchmarks can hold the media code's reads
// against the bytes it streamed.
//
// Add it to a session with session::add_extension; on_alert() runs on the
// engine's network thread, the readers on any thread.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/extensions.hpp>

class piece_read_counter final : public lt::plugin {
 public:
  feature_flags_t implemented_features() override { return alert_feature; }
  void on_alert(const lt::alert* a) override {
    if (const auto* rp = lt::alert_cast<lt::read_piece_alert>(a)) {
      if (rp->error) return;
      m_bytes += rp->size;
      ++m_reads;
      std::lock_guard<std::mutex> l(m_mutex);
      m_pieces += std::to_string(static_cast<int>(rp->piece)) + " ";
    }
  }
  std::int64_t bytes() const { return m_bytes.load(); }
  std::int64_t reads() const { return m_reads.load(); }
  // The pieces read, in order, for messages.
  std::string pieces() const {
    std::lock_guard<std::mutex> l(m_mutex);
    return m_pieces;
  }
  void reset() {
    m_bytes = 0;
    m_reads = 0;
    std::lock_guard<std::mutex> l(m_mutex);
    m_pieces.clear();
  }

 private:
  std::atomic<std::int64_t> m_bytes{0};
  std::atomic<std::int64_t> m_reads{0};
  mutable std::mutex m_mutex;
  std::string m_pieces;
};
