/*
 * Checks X25519 against stored vectors, against libsodium on generated inputs, and against itself
 * where two call forms must agree. The vector path runs from the file's blocks through need and
 * to_key into fixed-size keys, while the generated path shapes its inputs in fill_case. Helpers
 * that return a value record failures with EXPECT and carry on, since ASSERT works only in
 * functions returning void. Each generator is seeded with a constant, and SCOPED_TRACE names the
 * failing vector or round.
 */
#include "curve/x25519.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "random/deterministic_random.h"
#include "test/vector_file.h"

namespace quvo::crypto {
namespace {

using Key = std::array<uint8_t, kX25519KeyBytes>;

// A wrong length records a failure but never reads out of bounds: a short input leaves the tail
// zero and a long one is cut at 32 bytes.
Key to_key(const std::vector<uint8_t>& v) {
  Key k{};
  EXPECT_EQ(v.size(), k.size());
  for (size_t i = 0; i < k.size() && i < v.size(); ++i) k[i] = v[i];
  return k;
}

// A missing field becomes an empty vector, so the test goes on with an all-zero key after
// recording both the missing name and the wrong length.
Key need(const test::VectorBlock& b, const std::string& name) {
  auto v = b.bytes(name);
  EXPECT_TRUE(v.has_value()) << "missing " << name;
  return to_key(v.value_or(std::vector<uint8_t>{}));
}

// The iterated test of RFC 7748: scalar and point both start as 9 (little-endian, so only byte 0
// is set), and each result becomes the next scalar. With n = 0 the result is 9 itself.
Key iterate(uint64_t n) {
  Key k{9}, u{9};
  for (uint64_t i = 0; i < n; ++i) {
    Key next;
    EXPECT_EQ(x25519(next, k, u), Status::ok);
    // The old scalar becomes the next point, so this must come before k is overwritten.
    u = k;
    k = next;
  }
  return k;
}

std::vector<test::VectorBlock> vectors() {
  auto f = test::read_vector_file("x25519.txt");
  EXPECT_EQ(f.error, "");
  return f.blocks;
}

TEST(X25519Test, KnownAnswers) {
  int checked = 0;
  for (const auto& b : vectors()) {
    SCOPED_TRACE(b.where());
    if (b.has("iterations")) {
      const uint64_t n = b.number("iterations").value_or(0);
      // Skipped blocks do not reach the counter below.
      if (n > 1000) continue;  // see DISABLED_IteratedMillionTimes
      EXPECT_EQ(iterate(n), need(b, "out"));
    } else {
      const Key scalar = need(b, "scalar"), u = need(b, "u");
      Key out;
      EXPECT_EQ(x25519(out, scalar, u), Status::ok);
      EXPECT_EQ(out, need(b, "out"));
      // For u = 9 the point is the base point, so the separate public-key path must give the same
      // answer as the ladder.
      if (u == Key{9}) {
        Key pub;
        x25519_public_key(pub, scalar);
        EXPECT_EQ(pub, need(b, "out"));
      }
    }
    ++checked;
  }
  // Without a fixed count, an unreadable or shortened vector file would leave the loop with little
  // or nothing to check and still pass.
  EXPECT_EQ(checked, 8);
}

// GoogleTest skips tests with the DISABLED_ prefix unless asked to run them; a million ladders are
// too slow for every run.
TEST(X25519Test, DISABLED_IteratedMillionTimes) {
  for (const auto& b : vectors()) {
    if (b.number("iterations").value_or(0) == 1000000) {
      EXPECT_EQ(iterate(1000000), need(b, "out"));
    }
  }
}

// Points of order dividing 8 on the curve or its twist, canonical and not: every scalar maps
// them to zero, which must be refused with a zeroed output. Bit 255 is ignored, so it must not
// help.
TEST(X25519Test, RefusesLowOrderPoints) {
  const std::vector<std::string> points = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  DeterministicRandom rng(1);
  for (const auto& hex : points) {
    for (uint8_t top : {0x00, 0x80}) {
      SCOPED_TRACE(hex + (top ? " with bit 255" : ""));
      Key u = to_key(test::parse_hex(hex).value_or(std::vector<uint8_t>{}));
      // Keys are little-endian, so the top bit of the last byte is bit 255.
      u[31] |= top;
      Key scalar, out;
      ASSERT_EQ(rng.fill(scalar), Status::ok);
      // The 0xaa fill shows that the zeros compared below were written by the call and were not
      // there before.
      out.fill(0xaa);
      EXPECT_EQ(x25519(out, scalar, u), Status::bad_point);
      EXPECT_EQ(out, Key{});
    }
  }
}

TEST(X25519Test, OutputMayAliasInputs) {
  DeterministicRandom rng(2);
  Key scalar, point, want;
  ASSERT_EQ(rng.fill(scalar), Status::ok);
  // Clamping turns the scalar 7 into 2^254 (7 & 248 = 0, then bit 254 is set), so the point is a
  // proper public key, not a low-order one.
  x25519_public_key(point, Key{7});
  ASSERT_EQ(x25519(want, scalar, point), Status::ok);
  Key a = scalar;
  // This works because x25519 copies the scalar in clamp and loads the point in ladder before it
  // writes any output.
  ASSERT_EQ(x25519(a, a, point), Status::ok);
  EXPECT_EQ(a, want);
  Key b = point;
  ASSERT_EQ(x25519(b, scalar, b), Status::ok);
  EXPECT_EQ(b, want);
}

// Random inputs, and inputs made of long runs of 0x00 and 0xff bytes that push the field
// arithmetic to its limb bounds (u near p, u >= p, u near 2^255).
void fill_case(DeterministicRandom& rng, Key& k, int mode) {
  // A failed ASSERT leaves only this helper; the calling test continues with its loop.
  ASSERT_EQ(rng.fill(k), Status::ok);
  if (mode == 1) {
    for (auto& b : k) b = (b & 1) ? 0xff : 0x00;
  } else if (mode == 2) {
    // Byte 0 stays random, so u without bit 255 is 2^255 - 256 + k[0]. As p = 2^255 - 19 ends in
    // the byte 0xed, values of k[0] from 0xed up give u >= p.
    for (size_t i = 1; i < k.size(); ++i) k[i] = 0xff;
    k[31] = (k[31] & 0x80) | 0x7f;
  }
}

TEST(X25519Test, MatchesLibsodium) {
  ASSERT_GE(sodium_init(), 0);
  DeterministicRandom rng(3);
  for (int i = 0; i < 4000; ++i) {
    SCOPED_TRACE(i);
    Key scalar, point, ours, theirs;
    // Of every five rounds, one has an extreme scalar, two have an extreme point (one for each
    // mode) and two are fully random.
    fill_case(rng, scalar, i % 5 == 1 ? 1 : 0);
    fill_case(rng, point, i % 5 == 2 ? 1 : i % 5 == 3 ? 2 : 0);
    const Status st = x25519(ours, scalar, point);
    const int rc = crypto_scalarmult(theirs.data(), scalar.data(), point.data());
    // libsodium also returns an error for an all-zero result, so the two must refuse the same
    // points; after a refusal there is no secret to compare.
    ASSERT_EQ(st == Status::ok, rc == 0);
    if (rc == 0) {
      ASSERT_EQ(ours, theirs);
    }

    x25519_public_key(ours, scalar);
    ASSERT_EQ(crypto_scalarmult_base(theirs.data(), scalar.data()), 0);
    ASSERT_EQ(ours, theirs);
  }
}

// The combined key pair and Diffie-Hellman must give exactly what the two separate calls give:
// random inputs, inputs at the limb bounds, and low-order points, where the shared inversion
// would otherwise meet a zero.
TEST(X25519Test, WithPublicKeyMatchesSeparateCalls) {
  DeterministicRandom rng(4);
  const std::vector<std::string> low_order = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  for (int i = 0; i < 600; ++i) {
    SCOPED_TRACE(i);
    Key scalar, point, pub_want, want, pub, out;
    fill_case(rng, scalar, i % 5 == 1 ? 1 : 0);
    fill_case(rng, point, i % 5 == 2 ? 1 : i % 5 == 3 ? 2 : 0);
    // The first three rounds replace the generated point with a low-order one, so they expect
    // bad_point from both forms.
    if (i < static_cast<int>(low_order.size())) {
      point = to_key(test::parse_hex(low_order[i]).value_or(std::vector<uint8_t>{}));
    }
    x25519_public_key(pub_want, scalar);
    const Status st_want = x25519(want, scalar, point);
    // Different contents beforehand prove that the combined call writes both outputs, even when it
    // refuses the point.
    pub.fill(0xaa);
    out.fill(0xaa);
    const Status st = x25519_with_public_key(pub, out, scalar, point);
    ASSERT_EQ(st, st_want);
    ASSERT_EQ(pub, pub_want);
    ASSERT_EQ(out, want);
  }
}

}  // namespace
}  // namespace quvo::crypto
