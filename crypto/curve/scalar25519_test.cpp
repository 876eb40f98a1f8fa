/*
 * Tests reduction, multiply-add and the below-L check for scalars modulo L at the edges of their
 * input ranges and on seeded pseudorandom values. The range check is probed on both sides of L,
 * and multiply-add is held to a precomputed constant for all-ones inputs. The last test draws
 * everything from one generator and compares with libsodium, which it initialises before the first
 * call that needs it.
 */
#include "curve/scalar25519.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include <gtest/gtest.h>
#include <sodium.h>

#include "random/deterministic_random.h"

namespace quvo::crypto::curve25519 {
namespace {

using Scalar = std::array<uint8_t, kScalarBytes>;
using Wide = std::array<uint8_t, kWideScalarBytes>;

// L in little-endian byte order, so the 0x10 in the last byte is the 2^252 term.
constexpr Scalar kL = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                       0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                       0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

// The carry is signed: a byte of 0 with delta -1 gives v = -1, which stores 0xff and passes -1 on.
// A carry out of byte 31 is dropped, so the result wraps modulo 2^256.
Scalar add_small(Scalar s, int delta) {
  int carry = delta;
  for (auto& b : s) {
    const int v = b + carry;
    b = static_cast<uint8_t>(v & 0xff);
    carry = v >> 8;
  }
  return s;
}

// Zero-extends to 64 bytes because libsodium's reduction reads a wide input; the value is
// unchanged.
Scalar reduced(const Scalar& s) {
  Wide w{};
  std::copy(s.begin(), s.end(), w.begin());
  Scalar out;
  crypto_core_ed25519_scalar_reduce(out.data(), w.data());
  return out;
}

TEST(ScalarTest, CanonicalMeansBelowL) {
  EXPECT_TRUE(sc_is_canonical_vartime(Scalar{}));
  // L - 1 differs from L only in the lowest limb, so the comparison has to run through all four
  // limbs to decide.
  EXPECT_TRUE(sc_is_canonical_vartime(add_small(kL, -1)));
  EXPECT_FALSE(sc_is_canonical_vartime(kL));
  EXPECT_FALSE(sc_is_canonical_vartime(add_small(kL, 1)));
  Scalar top{};
  top[31] = 0x10;  // 2^252 < L
  EXPECT_TRUE(sc_is_canonical_vartime(top));
  Scalar ff;
  ff.fill(0xff);
  EXPECT_FALSE(sc_is_canonical_vartime(ff));
}

TEST(ScalarTest, MulAddTakesUnreducedInputs) {
  // (2^256 - 1)^2 + (2^256 - 1) mod L, computed with arbitrary-precision integers.
  const Scalar want = {0xd1, 0x4d, 0xf9, 0x13, 0x89, 0x43, 0x2c, 0x25, 0xad, 0x60, 0xff,
                       0x97, 0x91, 0xb9, 0xfd, 0x1d, 0x67, 0xbe, 0xf5, 0x17, 0xd2, 0x73,
                       0xec, 0xce, 0x3d, 0x9a, 0x30, 0x7c, 0x1b, 0x41, 0x99, 0x03};
  Scalar ff, out;
  ff.fill(0xff);
  sc_muladd(out, ff, ff, ff);
  EXPECT_EQ(out, want);
  sc_muladd(out, Scalar{}, ff, kL);  // 0·x + L = 0
  EXPECT_EQ(out, Scalar{});
}

// Random values and the extremes of the 512-bit input range, against libsodium's reduction,
// multiplication and addition modulo L.
TEST(ScalarTest, MatchesLibsodium) {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  ASSERT_GE(sodium_init(), 0);
  DeterministicRandom rng(4);
  for (int i = 0; i < 3000; ++i) {
    SCOPED_TRACE(i);
    Wide w;
    ASSERT_EQ(rng.fill(w), Status::ok);
    if (i == 0) w.fill(0xff);
    if (i == 1) w.fill(0);
    if (i % 7 == 2) std::fill(w.begin() + 32, w.end(), 0);  // already 256 bits
    Scalar ours, theirs;
    sc_reduce(ours, w);
    Wide copy = w;
    crypto_core_ed25519_scalar_reduce(theirs.data(), copy.data());
    ASSERT_EQ(ours, theirs);

    Scalar a, b, c;
    ASSERT_EQ(rng.fill(a), Status::ok);
    ASSERT_EQ(rng.fill(b), Status::ok);
    ASSERT_EQ(rng.fill(c), Status::ok);
    sc_muladd(ours, a, b, c);
    // libsodium's multiplication wants reduced inputs; ours takes any 256-bit values.
    Scalar ar = reduced(a), br = reduced(b), cr = reduced(c), ab;
    crypto_core_ed25519_scalar_mul(ab.data(), ar.data(), br.data());
    crypto_core_ed25519_scalar_add(theirs.data(), ab.data(), cr.data());
    ASSERT_EQ(ours, theirs);
  }
}

}  // namespace
}  // namespace quvo::crypto::curve25519
