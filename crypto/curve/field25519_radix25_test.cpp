// The radix-2^25.5 field arithmetic (the WebAssembly build's) against the radix-2^51 one on the
// same values, natively: every operation must give the same encoding. The inputs include limbs
// at the bounds mul and sq accept, which encodings alone never produce.
#include "curve/field25519_radix25.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "curve/field25519_radix51.h"
#include "random/deterministic_random.h"

namespace quvo::crypto::curve25519 {
namespace {

namespace r25 = radix25;
namespace r51 = radix51;
using Bytes = std::array<uint8_t, kFieldBytes>;

Bytes enc(const r25::Fe& f) {
  Bytes s;
  r25::fe_tobytes(s, f);
  return s;
}
Bytes enc(const r51::Fe& f) {
  Bytes s;
  r51::fe_tobytes(s, f);
  return s;
}

// to51 is the same value as `f` in radix 2^51, computed with radix-2^51 products only.
r51::Fe to51(const r25::Fe& f) {
  r51::Fe acc = r51::kFeZero;
  for (int i = 0; i < r25::kLimbs; ++i) {
    Bytes limb{}, power{};
    for (int b = 0; b < 8; ++b) limb[b] = static_cast<uint8_t>(f.v[i] >> (8 * b));
    power[r25::kOffset[i] / 8] = static_cast<uint8_t>(1u << (r25::kOffset[i] % 8));
    r51::Fe l, p, t;
    r51::fe_frombytes(l, limb);
    r51::fe_frombytes(p, power);
    r51::fe_mul(t, l, p);
    r51::fe_add(acc, acc, t);
    r51::fe_carry(acc);
  }
  return acc;
}

class Radix25Test : public testing::Test {
 protected:
  Bytes random_bytes() {
    Bytes s;
    EXPECT_EQ(rng_.fill(s), Status::ok);
    return s;
  }

  // at_bound draws limbs below 2^(width + extra), most of them all ones.
  r25::Fe at_bound(int extra) {
    r25::Fe f;
    for (int i = 0; i < r25::kLimbs; ++i) {
      uint64_t r;
      EXPECT_EQ(rng_.fill({reinterpret_cast<uint8_t*>(&r), sizeof r}), Status::ok);
      const uint64_t max = (uint64_t{1} << (r25::kWidth[i] + extra)) - 1;
      f.v[i] = (r & 3) == 0 ? (r >> 2) & max : max;
    }
    return f;
  }

  // expect_below checks that the limbs are below 2^extra times the tight bound.
  static void expect_below(const r25::Fe& f, int extra) {
    for (int i = 0; i < r25::kLimbs; ++i) {
      EXPECT_LT(f.v[i], ((uint64_t{1} << r25::kWidth[i]) + (uint64_t{1} << 14)) << extra)
          << "limb " << i;
    }
  }
  static void expect_tight(const r25::Fe& f) { expect_below(f, 0); }

  DeterministicRandom rng_{25};
};

TEST_F(Radix25Test, MatchesRadix51OnEncodedValues) {
  // Edges of the encoding (0, p - 1, p, p + 1, 2^255 - 1, bit 255 set) beside random values.
  std::vector<Bytes> values;
  for (uint8_t low : {0x00, 0xec, 0xed, 0xee, 0xff}) {
    Bytes s;
    s.fill(low == 0 ? 0 : 0xff);
    s[0] = low;
    s[31] = low == 0 ? 0 : 0x7f;
    values.push_back(s);
  }
  values.push_back(Bytes{});
  values.back().fill(0xff);
  for (int i = 0; i < 500; ++i) values.push_back(random_bytes());

  for (size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(i);
    const Bytes& x = values[i];
    const Bytes& y = values[(i * 7 + 3) % values.size()];
    r25::Fe a, b, h;
    r51::Fe a51, b51, h51;
    r25::fe_frombytes(a, x);
    r25::fe_frombytes(b, y);
    r51::fe_frombytes(a51, x);
    r51::fe_frombytes(b51, y);
    EXPECT_EQ(enc(a), enc(a51));

    r25::fe_mul(h, a, b);
    r51::fe_mul(h51, a51, b51);
    EXPECT_EQ(enc(h), enc(h51));
    expect_tight(h);
    r25::fe_sq(h, a);
    r51::fe_sq(h51, a51);
    EXPECT_EQ(enc(h), enc(h51));
    r25::fe_add(h, a, b);
    r51::fe_add(h51, a51, b51);
    EXPECT_EQ(enc(h), enc(h51));
    expect_below(h, 1);  // add does not carry
    r25::fe_add(h, h, a);
    r51::fe_add(h51, h51, a51);
    r25::fe_mul(h, h, h);  // three tight values in a row, then a product
    r51::fe_mul(h51, h51, h51);
    EXPECT_EQ(enc(h), enc(h51));
    r25::fe_sub(h, a, b);
    r51::fe_sub(h51, a51, b51);
    EXPECT_EQ(enc(h), enc(h51));
    expect_tight(h);
    r25::fe_neg(h, a);
    r51::fe_neg(h51, a51);
    EXPECT_EQ(enc(h), enc(h51));
    r25::fe_mul_small(h, a, 121665);
    r51::fe_mul_small(h51, a51, 121665);
    EXPECT_EQ(enc(h), enc(h51));

    for (uint64_t mask : {uint64_t{0}, ~uint64_t{0}}) {
      r25::Fe f = a, g = b;
      r25::fe_cswap(f, g, mask);
      EXPECT_EQ(enc(f), mask ? enc(b) : enc(a));
      EXPECT_EQ(enc(g), mask ? enc(a) : enc(b));
      r25::fe_cmov(f, a, mask);
      EXPECT_EQ(enc(f), enc(a));
    }
  }
}

TEST_F(Radix25Test, ProductsAndSumsAtTheLimbBounds) {
  for (int i = 0; i < 2000; ++i) {
    SCOPED_TRACE(i);
    // mul and sq take two bits above tight; carry, sub_loose and neg take limbs below 2^62.
    const r25::Fe f = at_bound(2), g = at_bound(2), big = at_bound(36);
    const r51::Fe f51 = to51(f), g51 = to51(g), big51 = to51(big);
    r25::Fe h;
    r51::Fe h51;
    r25::fe_mul(h, f, g);
    r51::fe_mul(h51, f51, g51);
    EXPECT_EQ(enc(h), enc(h51));
    expect_tight(h);
    r25::fe_sq(h, f);
    r51::fe_sq(h51, f51);
    EXPECT_EQ(enc(h), enc(h51));
    expect_tight(h);
    // Uncarried differences of tight values (the minuend at the top of tight), then their
    // product and square.
    r25::Fe s = at_bound(0);
    for (uint64_t& limb : s.v) limb += (uint64_t{1} << 14) - 1;
    const r25::Fe t = at_bound(0);
    r25::Fe d, e;
    r51::Fe d51, e51;
    r25::fe_sub_uncarried(d, s, t);
    r51::fe_sub(d51, to51(s), to51(t));
    EXPECT_EQ(enc(d), enc(d51));
    for (int k = 0; k < r25::kLimbs; ++k) {
      EXPECT_LT(d.v[k], 3 * ((uint64_t{1} << r25::kWidth[k]) + (uint64_t{1} << 14))) << k;
    }
    r25::fe_sub_uncarried(e, t, s);
    r51::fe_sub(e51, to51(t), to51(s));
    r25::fe_mul(h, d, e);
    r51::fe_mul(h51, d51, e51);
    EXPECT_EQ(enc(h), enc(h51));
    r25::fe_sq(h, d);
    r51::fe_sq(h51, d51);
    EXPECT_EQ(enc(h), enc(h51));
    r25::fe_sub_loose(h, f, big);
    r51::fe_sub_loose(h51, f51, big51);
    EXPECT_EQ(enc(h), enc(h51));
    expect_tight(h);
    r25::fe_neg(h, big);
    r51::fe_neg(h51, big51);
    EXPECT_EQ(enc(h), enc(h51));
    EXPECT_EQ(enc(big), enc(big51));
  }
}

TEST(Radix25ConstantsTest, TableConversionKeepsTheValue) {
  // 2^255 - 20 = p - 1 in radix-2^51 limbs, and a value with every 51-bit limb different.
  const r25::Fe a = r25::fe_from51(0x7ffffffffffec, 0x7ffffffffffff, 0x7ffffffffffff,
                                   0x7ffffffffffff, 0x7ffffffffffff);
  const r51::Fe a51 = r51::fe_from51(0x7ffffffffffec, 0x7ffffffffffff, 0x7ffffffffffff,
                                     0x7ffffffffffff, 0x7ffffffffffff);
  EXPECT_EQ(enc(a), enc(a51));
  const r25::Fe b = r25::fe_from51(0x34dca135978a3, 0x1a8283b156ebd, 0x5e7a26001c029,
                                   0x739c663a03cbb, 0x52036cee2b6ff);
  const r51::Fe b51 = r51::fe_from51(0x34dca135978a3, 0x1a8283b156ebd, 0x5e7a26001c029,
                                     0x739c663a03cbb, 0x52036cee2b6ff);
  EXPECT_EQ(enc(b), enc(b51));
}

}  // namespace
}  // namespace quvo::crypto::curve25519
