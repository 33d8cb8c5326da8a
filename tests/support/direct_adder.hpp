#pragma once
// A torrent adder that stores nothing: adds go straight to the session, and the
// stops, starts, rechecks, moves, removals and pending URL adds it is told of are
// not kept. For parts tested without the resume store; any thread. A test may
// hold each add before the session gets it (as the store's write holds it) with
// `before_add`, set before the first add.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <libtorrent/session.hpp>

#include "storage/torrent_adder.hpp"

namespace loopback {

class direct_adder final : public pelmo::storage::torrent_adder {
 public:
  explicit direct_adder(lt::session& ses) : m_ses(ses) {}

  bool add_torrent(lt::add_torrent_params params, lt::error_code& ec) override {
    ec = refuse_with;
    if (ec) return false;
    if (before_add) before_add();
    m_ses.async_add_torrent(std::move(params));
    return true;
  }
  void keep_flags(const lt::sha1_hash&, lt::torrent_flags_t, lt::torrent_flags_t) override {}
  void keep_recheck(const lt::sha1_hash&, const lt::torrent_handle&) override {}
  bool drop_stored(const lt::sha1_hash&, bool) override { return true; }
  void note_move(const lt::sha1_hash&, const std::string&) override {}
  bool moving_elsewhere(const lt::sha1_hash& id, const std::string& target) override {
    return moving && moving(id, target);
  }
  // Not kept: 0 without an error.
  std::int64_t keep_pending_url(const std::string&, pelmo::storage::torrent_tag,
                                lt::error_code& ec) override {
    ec.clear();
    return 0;
  }
  void forget_pending_url(std::int64_t) override {}
  std::vector<pending_url> pending_urls() override { return {}; }

  // Runs on the adding thread before each add reaches the session.
  std::function<void()> before_add;
  // Whether a move of a torrent to another folder runs; none when unset.
  std::function<bool(const lt::sha1_hash&, const std::string&)> moving;
  // When set (before the first add), every add is refused with it, as the store
  // refuses one.
  lt::error_code refuse_with;

 private:
  lt::session& m_ses;
};

}  // namespace loopback
