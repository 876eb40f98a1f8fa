/*
 * Checks the random sources through their shared fill call: the system source by statistics, the
 * seeded one by comparing streams, the scripted one by exact bytes and its failure at the end.
 */
#include "random/random_source.h"

#include <array>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "random/deterministic_random.h"

namespace quvo::crypto {
namespace {

TEST(RandomSourceTest, SystemSourceFillsEveryByte) {
  SystemRandom rng;
  // A buffer of 4096 bytes stays all zero with probability 2^-32768 only; two draws of 32 bytes
  // are equal with probability 2^-256.
  std::vector<uint8_t> big(4096, 0);
  ASSERT_EQ(rng.fill(big), Status::ok);
  size_t zeros = 0;
  for (uint8_t b : big) zeros += b == 0;
  EXPECT_LT(zeros, 64u);  // about 16 expected
  std::array<uint8_t, 32> a{}, b{};
  ASSERT_EQ(rng.fill(a), Status::ok);
  ASSERT_EQ(rng.fill(b), Status::ok);
  EXPECT_NE(a, b);
  EXPECT_EQ(rng.fill({}), Status::ok);
}

TEST(RandomSourceTest, DeterministicSourceRepeatsItsStreamWhateverTheChunks) {
  DeterministicRandom whole(42), pieces(42), other(43);
  std::vector<uint8_t> w(100), p(100), o(100);
  ASSERT_EQ(whole.fill(w), Status::ok);
  // The pieces are 1, 6, 1, 1, 31 and 60 bytes long, so they end before, on and after the edge of
  // an 8-byte word; unread bytes of a word must carry over to the next call.
  const size_t cuts[] = {0, 1, 7, 8, 9, 40, 100};
  for (size_t i = 0; i + 1 < std::size(cuts); ++i) {
    ASSERT_EQ(pieces.fill(std::span(p).subspan(cuts[i], cuts[i + 1] - cuts[i])), Status::ok);
  }
  EXPECT_EQ(w, p);
  ASSERT_EQ(other.fill(o), Status::ok);
  EXPECT_NE(w, o);
}

TEST(RandomSourceTest, ScriptedSourceHandsOutItsBytesThenFails) {
  const std::vector<uint8_t> script = {1, 2, 3, 4, 5};
  ScriptedRandom rng(script);
  std::array<uint8_t, 3> first{};
  ASSERT_EQ(rng.fill(first), Status::ok);
  EXPECT_EQ(first, (std::array<uint8_t, 3>{1, 2, 3}));
  std::array<uint8_t, 3> second = {9, 9, 9};
  // Three bytes are asked with two left: the nines must be zeroed and the two bytes stay unread.
  EXPECT_EQ(rng.fill(second), Status::random_failed);
  EXPECT_EQ(second, (std::array<uint8_t, 3>{0, 0, 0}));
  EXPECT_EQ(rng.remaining(), 2u);
}

}  // namespace
}  // namespace quvo::crypto
