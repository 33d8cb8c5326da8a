// The web API reads its arguments as the server library would: the same values,
// and the same tell of an absent argument from one too long for its buffer.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <civetweb.h>
#include <gtest/gtest.h>

#include "session/web_text.hpp"

namespace pelmo::webui {

namespace {

using namespace std::string_literals;

TEST(WebApiQueryVar, ReadQueryVarFollowsTheBufferSize) {
  struct {
    const char* query;
    const char* name;
    std::size_t capacity;
    std::optional<std::string> value;
  } cases[] = {
      {"action=start&list=1", "action", 128, "start"},
      {"ACTION=start", "action", 128, "start"},
      {"x=1&list=12", "list", 10, "12"},
      {"list=123456789", "list", 10, "123456789"},
      {"list=1234567890", "list", 10, std::nullopt},
      {"list=%31%32%33%34%35%36%37%38%39", "list", 10, "123456789"},
      {"list=", "list", 10, std::nullopt},
      {"list=&list=1", "list", 10, std::nullopt},
      {"other=1", "list", 10, std::nullopt},
      {"alist=1", "list", 10, std::nullopt},
      {"p=a%26b", "p", 10, "a&b"},
      {"p=a+%zz%4", "p", 10, "a %zz%4"},
      {"p=%00", "p", 10, "\0"s},
      {nullptr, "list", 10, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string value;
    const bool found = pelmo::session::read_query_var(c.query, c.name, c.capacity, value);
    EXPECT_EQ(found ? std::optional<std::string>(value) : std::nullopt, c.value)
        << (c.query ? c.query : "(null)");
    if (c.query == nullptr) continue;
    // The server library's own reader gives the same.
    std::vector<char> buffer(c.capacity);
    const int length =
        mg_get_var(c.query, std::strlen(c.query), c.name, buffer.data(), buffer.size());
    EXPECT_EQ(
        length > 0 ? std::optional<std::string>(std::string(buffer.data(), length)) : std::nullopt,
        c.value)
        << c.query;
  }
}

TEST(WebApiQueryVar, ReadQueryVarStatusTellsAbsentFromTooLong) {
  struct {
    const char* query;
    std::size_t capacity;
    pelmo::session::query_var status;
    const char* value;
  } cases[] = {
      {"l=i&c=2", 300, pelmo::session::query_var::found, "i"},
      {"L=%41", 300, pelmo::session::query_var::found, "A"},
      {"l=&c=2", 300, pelmo::session::query_var::found, ""},
      {"c=2", 300, pelmo::session::query_var::absent, ""},
      {"l=123456", 6, pelmo::session::query_var::too_long, ""},
      {"l=12345", 6, pelmo::session::query_var::found, "12345"},
      {"l=%31%32%33%34%35%36", 6, pelmo::session::query_var::too_long, ""},
  };
  for (const auto& c : cases) {
    std::string value = "stale";
    EXPECT_EQ(pelmo::session::read_query_var_status(c.query, "l", c.capacity, value), c.status)
        << c.query;
    EXPECT_EQ(value, c.value) << c.query;
    // The server library tells the same three cases apart (-1 absent, -2 too long).
    std::vector<char> buffer(c.capacity);
    const int length = mg_get_var(c.query, std::strlen(c.query), "l", buffer.data(), buffer.size());
    const pelmo::session::query_var library = length == -1   ? pelmo::session::query_var::absent
                                              : length == -2 ? pelmo::session::query_var::too_long
                                                             : pelmo::session::query_var::found;
    EXPECT_EQ(library, c.status) << c.query;
  }
  std::string value;
  EXPECT_EQ(pelmo::session::read_query_var_status(nullptr, "l", 300, value),
            pelmo::session::query_var::absent);
}

}  // namespace

}  // namespace pelmo::webui
