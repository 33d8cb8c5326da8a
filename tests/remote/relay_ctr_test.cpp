// The relay's counter-mode encryption of requests and answers.
#include <string>

#include <gtest/gtest.h>

#include "remote/srp_math.hpp"

namespace pelmo::remote {

namespace {

// Encrypting twice gives the input back; the two directions differ; the
// sequence moves the keystream by whole blocks.
TEST(RelayCtr, DirectionsAndSequences) {
  pelmo::remote::digest key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const std::string plain(40, 'a');
  std::string answer = plain;
  pelmo::remote::relay_ctr_crypt(answer, key, 5, relay_direction::answer);
  EXPECT_NE(answer, plain);
  std::string back = answer;
  pelmo::remote::relay_ctr_crypt(back, key, 5, relay_direction::answer);
  EXPECT_EQ(back, plain);
  std::string request = plain;
  pelmo::remote::relay_ctr_crypt(request, key, 5, relay_direction::request);
  EXPECT_NE(request, answer);
  std::string later = plain.substr(16);
  pelmo::remote::relay_ctr_crypt(later, key, 6, relay_direction::answer);
  EXPECT_EQ(later, answer.substr(16));
  EXPECT_EQ(pelmo::remote::ctr_blocks(20), 2u);
  EXPECT_EQ(pelmo::remote::ctr_blocks(0), 0u);
}

}  // namespace

}  // namespace pelmo::remote
