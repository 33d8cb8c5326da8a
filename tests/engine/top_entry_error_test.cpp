// The error a torrent stops with for an entry it may not use carries its own
// text: errors of different entries at once each say their own, and the texts
// kept for them stay bounded however many entries were ever refused.
#include "engine/top_entry_error.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pelmo::engine {

namespace {

std::string file_text(const std::string& path) {
  return "Another user's file stands where the torrent's files go (not used): " + path +
         "; move it away or choose another download folder";
}

// Errors of two entries at once each name their own; the same entry gives the
// same error; past the bound the oldest says its state alone, never another's
// path, and still tells its state.
TEST(TopEntryError, EachErrorKeepsItsOwnTextAndTheTextsStayBounded) {
  const boost::system::error_code a = foreign_entry_error(top_state::foreign_file, "/srv/a");
  const boost::system::error_code b = foreign_entry_error(top_state::foreign_file, "/srv/b");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.message(), file_text("/srv/a"));
  EXPECT_EQ(b.message(), file_text("/srv/b"));
  EXPECT_EQ(foreign_entry_error(top_state::foreign_file, "/srv/a"), a);
  EXPECT_EQ(fault_of(a), top_state::foreign_file);
  EXPECT_EQ(logged_value(a), static_cast<int>(top_state::foreign_file));
  EXPECT_EQ(logged_value(boost::system::error_code(13, boost::system::generic_category())), 13);

  for (std::size_t i = 0; i < 2 * top_entry_texts::process_bound; ++i) {
    const boost::system::error_code e =
        foreign_entry_error(top_state::foreign_link, "/srv/many/" + std::to_string(i));
    ASSERT_EQ(fault_of(e), top_state::foreign_link);
    ASSERT_NE(e, a);
  }
  EXPECT_LE(top_entry_texts::process().size(), top_entry_texts::process_bound);
  EXPECT_EQ(a.message(), "Another user's file stands where the torrent's files go (not used)");
  EXPECT_EQ(fault_of(a), top_state::foreign_file);
  EXPECT_EQ(logged_value(a), static_cast<int>(top_state::foreign_file));
  // Named again, it is told in full again.
  EXPECT_EQ(foreign_entry_error(top_state::foreign_file, "/srv/a").message(), file_text("/srv/a"));
}

// The table of texts by number: the one least lately made or read makes room,
// and a number once pushed out answers no text, not even its own made again.
TEST(TopEntryError, TheTextLeastLatelyUsedMakesRoom) {
  top_entry_texts texts(2);
  const std::uint32_t a = texts.keep("a");
  const std::uint32_t b = texts.keep("b");
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);
  EXPECT_EQ(texts.keep("a"), a);
  std::string out;
  ASSERT_TRUE(texts.find(b, out));
  EXPECT_EQ(out, "b");
  ASSERT_TRUE(texts.find(a, out));  // "b" is now the least lately used
  const std::uint32_t c = texts.keep("c");
  EXPECT_EQ(texts.size(), 2u);
  const struct {
    std::uint32_t number;
    bool found;
    const char* text;
  } cases[] = {{a, true, "a"}, {b, false, ""}, {c, true, "c"}, {0, false, ""}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.number);
    std::string text;
    EXPECT_EQ(texts.find(k.number, text), k.found);
    EXPECT_EQ(text, k.text);
  }
  const std::uint32_t b_again = texts.keep("b");
  EXPECT_NE(b_again, b);
  EXPECT_FALSE(texts.find(b, out));
  ASSERT_TRUE(texts.find(b_again, out));
  EXPECT_EQ(out, "b");
}

}  // namespace

}  // namespace pelmo::engine
