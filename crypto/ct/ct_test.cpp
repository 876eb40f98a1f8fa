/*
 * Checks the mask helpers on chosen edge values, the range comparison at each byte position, and
 * wiping on a small array. Masks are compared with exactly 0xffffffff or 0, because select and the
 * callers' bitwise logic go wrong on a partly set mask.
 */
#include "ct/ct.h"

#include <array>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace quvo::crypto::ct {
namespace {

TEST(CtTest, MasksAreAllOrNothing) {
  struct Case {
    uint32_t a, b;
    bool equal;
  };
  // Pairs that differ only in the top or the lowest bit would expose a zero test that loses either
  // end of the word.
  const Case cases[] = {
      {0, 0, true},          {1, 1, true},           {0xffffffffu, 0xffffffffu, true},
      {0, 1, false},         {0x80000000u, 0, false}, {0xffffffffu, 0x7fffffffu, false},
      {0x12345678u, 0x12345679u, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
    EXPECT_EQ(eq(c.a, c.b), c.equal ? 0xffffffffu : 0u);
    EXPECT_EQ(select(eq(c.a, c.b), 7, 9), c.equal ? 7u : 9u);
  }
}

TEST(CtTest, LtOrdersUnsigned) {
  struct Case {
    uint32_t a, b;
    bool less;
  };
  // 0x7fffffff against 0x80000000 would come out reversed in a signed comparison.
  const Case cases[] = {
      {0, 1, true},           {1, 0, false},          {5, 5, false},
      {0, 0xffffffffu, true}, {0xffffffffu, 0, false}, {0x7fffffffu, 0x80000000u, true},
      {0x80000000u, 0x7fffffffu, false}, {16, 17, true}, {17, 16, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " < " << c.b);
    EXPECT_EQ(lt(c.a, c.b), c.less ? 0xffffffffu : 0u);
  }
}

TEST(CtTest, NeqComparesWholeRanges) {
  const std::vector<uint8_t> a = {1, 2, 3, 4};
  std::vector<uint8_t> b = a;
  EXPECT_EQ(neq(a, b), 0u);
  for (size_t i = 0; i < b.size(); ++i) {
    SCOPED_TRACE(i);
    b = a;
    // One flipped bit at each position in turn shows that no byte is skipped.
    b[i] ^= 0x80;
    EXPECT_EQ(neq(a, b), 0xffffffffu);
  }
  EXPECT_EQ(neq(a, std::span<const uint8_t>(a).first(3)), 0xffffffffu);
  EXPECT_EQ(neq({}, {}), 0u);
}

TEST(CtTest, WipeZeroes) {
  std::array<uint8_t, 33> key{};
  key.fill(0xa5);
  wipe(key);
  for (uint8_t v : key) EXPECT_EQ(v, 0);
}

}  // namespace
}  // namespace quvo::crypto::ct
