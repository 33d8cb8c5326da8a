/*
 * Tests `fetching_adds`, which lets a caller wait until a torrent id is added by a fetch that is
 * still under way. `begin()` hands out a ticket for each fetch, and `end(ticket, id)` ends that
 * fetch with the id it added. `wait_for(id, deadline)` blocks until that id is added or some other
 * end comes first: no fetch begun before the wait is left, the deadline passes, too many callers
 * are already waiting, or `stop()` was called. `waiting()` counts the calls blocked right now, and
 * the tests use it to know that a wait has really begun before they act.
 */
#include "webui/fetching_adds.hpp"

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/eventually.hpp"

namespace pelmo::webui {

namespace {

using namespace std::chrono_literals;
using wait_result = fetching_adds::wait_result;

// Builds a 20-byte hash from one repeated character, so each test id is distinct and easy to tell
// apart.
lt::sha1_hash fetched_id(char fill) { return lt::sha1_hash(std::string(20, fill).data()); }

// A wait on its own thread, begun once the call is in.
std::future<wait_result> waiting_for(fetching_adds& adds, const lt::sha1_hash& id,
                                     std::size_t waiters_before = 0) {
  // `adds` is captured by reference, so the caller must keep it alive until the future is read;
  // `id` is copied into the thread.
  auto result = std::async(std::launch::async, [&adds, id] {
    return adds.wait_for(id, fetching_adds::clock::now() + 1h);
  });
  // Returns only once the waiter count has gone up by one, so the steps the caller takes next
  // happen during the wait; `waiters_before` counts the waits already blocked.
  EXPECT_TRUE(loopback::eventually([&] { return adds.waiting() == waiters_before + 1; }));
  return result;
}

TEST(FetchingAdds, WaitsEndWhenTheirTorrentIsAddedOrNoEarlierFetchIsLeft) {
  const lt::sha1_hash wanted = fetched_id('w');
  const lt::sha1_hash other = fetched_id('o');
  // Given to `end` as what a fetch that added nothing reports.
  const lt::sha1_hash none;
  // Each step ends or begins fetches while one wait for `wanted` runs.
  const struct {
    const char* what;
    int before;                       // fetches begun before the wait
    std::vector<lt::sha1_hash> ends;  // what the first fetches add, in order
    int after;                        // fetches begun during the wait (never ended)
    wait_result expected;
  } cases[] = {
      {"the only fetch adds it", 1, {wanted}, 0, wait_result::added},
      {"the only fetch adds another", 1, {other}, 0, wait_result::none_left},
      {"the only fetch fails", 1, {none}, 0, wait_result::none_left},
      {"the second adds it", 2, {other, wanted}, 0, wait_result::added},
      {"a later fetch does not hold it", 1, {none}, 2, wait_result::none_left},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fetching_adds adds;
    std::vector<std::uint64_t> tickets;
    // Only fetches begun before the wait keep their tickets; those begun during it are never
    // ended.
    for (int i = 0; i < c.before; ++i) tickets.push_back(adds.begin());
    auto result = waiting_for(adds, wanted);
    for (int i = 0; i < c.after; ++i) adds.begin();
    for (std::size_t i = 0; i < c.ends.size(); ++i) {
      // Fetches end in ticket order, each reporting the id it added.
      adds.end(tickets[i], c.ends[i]);
      // An earlier fetch is still under way: the wait goes on.
      if (i + 1 < c.ends.size()) {
        EXPECT_EQ(adds.waiting(), 1u);
      }
    }
    // `get` blocks until the wait thread returns, and afterwards no wait may be left counted.
    EXPECT_EQ(result.get(), c.expected);
    EXPECT_EQ(adds.waiting(), 0u);
  }
}

TEST(FetchingAdds, NoWaitWithoutFetchesAfterTheDeadlineOrBeyondTheBound) {
  // The constructor argument bounds the number of blocked waits to one.
  fetching_adds adds(1);
  const lt::sha1_hash id = fetched_id('x');
  // With no fetch under way there is nothing to wait for, so the call returns at once.
  EXPECT_EQ(adds.wait_for(id, fetching_adds::clock::now() + 1h), wait_result::none_left);
  const std::uint64_t ticket = adds.begin();
  // A deadline of now ends the wait at once even though a fetch is under way.
  EXPECT_EQ(adds.wait_for(id, fetching_adds::clock::now()), wait_result::timed_out);
  auto first = waiting_for(adds, id);
  // One wait already blocks, so a second one is over the bound and is refused without blocking.
  EXPECT_EQ(adds.wait_for(id, fetching_adds::clock::now() + 1h), wait_result::too_many_waiting);
  adds.end(ticket, id);
  EXPECT_EQ(first.get(), wait_result::added);
  // Ended: nothing left to wait for.
  EXPECT_EQ(adds.wait_for(id, fetching_adds::clock::now() + 1h), wait_result::none_left);
}

TEST(FetchingAdds, StopEndsEveryWaitAndLaterOnes) {
  fetching_adds adds;
  adds.begin();
  auto one = waiting_for(adds, fetched_id('a'));
  // Passes 1 because the first wait is already counted.
  auto two = waiting_for(adds, fetched_id('b'), 1);
  adds.stop();
  EXPECT_EQ(one.get(), wait_result::stopped);
  EXPECT_EQ(two.get(), wait_result::stopped);
  adds.begin();
  // Once stopped, a new wait returns at once, even while a fetch is under way.
  EXPECT_EQ(adds.wait_for(fetched_id('a'), fetching_adds::clock::now() + 1h), wait_result::stopped);
}

}  // namespace

}  // namespace pelmo::webui
