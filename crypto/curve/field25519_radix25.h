// GF(2^255 - 19) in radix 2^25.5: ten limbs of 26 and 25 bits alternately, kept in 64-bit words,
// with 64-bit products only. Included through field25519.h, which adds the operations built from
// these.
//
// Limb bounds: "tight" limbs are below 2^26 (even) or 2^25 (odd) plus 2^14. Every function
// returns tight limbs except add, which returns the plain sum, and sub_uncarried, which returns
// up to three times tight. mul and sq accept limbs up to 2^28 (even) and 2^27 (odd), four times
// tight, so each of their ten-term sums stays below 2^63; sub and sub_uncarried need a tight
// subtrahend; carry, sub_loose and neg take limbs below 2^62.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "ct/bytes.h"
#include "ct/ct.h"
#include "curve/field25519_base.h"

namespace quvo::crypto::curve25519::radix25 {

inline constexpr int kLimbs = 10;
inline constexpr uint64_t kMask26 = (uint64_t{1} << 26) - 1;
inline constexpr uint64_t kMask25 = (uint64_t{1} << 25) - 1;

// Limb i holds bits kOffset[i] .. kOffset[i] + kWidth[i] - 1 of the value.
inline constexpr int kWidth[kLimbs] = {26, 25, 26, 25, 26, 25, 26, 25, 26, 25};
inline constexpr int kOffset[kLimbs] = {0, 26, 51, 77, 102, 128, 153, 179, 204, 230};

// Fe holds the sum of v[i]·2^kOffset[i], not necessarily reduced.
struct Fe {
  uint64_t v[kLimbs];
};

inline constexpr Fe kFeZero = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0}};
inline constexpr Fe kFeOne = {{1, 0, 0, 0, 0, 0, 0, 0, 0, 0}};

// fe_from51 makes a constant from its radix-2^51 limbs (each below 2^51), the form the tables are
// written in.
constexpr Fe fe_from51(uint64_t l0, uint64_t l1, uint64_t l2, uint64_t l3, uint64_t l4) {
  const uint64_t w[5] = {l0, l1, l2, l3, l4};
  Fe h{};
  for (int i = 0; i < kLimbs; ++i) {
    const int at = kOffset[i] / 51, shift = kOffset[i] % 51;
    uint64_t bits = w[at] >> shift;
    if (shift + kWidth[i] > 51) bits |= w[at + 1] << (51 - shift);
    h.v[i] = bits & ((uint64_t{1} << kWidth[i]) - 1);
  }
  return h;
}

// fe_frombytes reads a little-endian value, ignoring bit 255 (RFC 7748 §5). Values from p to
// 2^255 - 1 are accepted unreduced.
inline void fe_frombytes(Fe& h, std::span<const uint8_t, kFieldBytes> s) {
  // Every limb lies within the four bytes from its first one.
  for (int i = 0; i < kLimbs; ++i) {
    h.v[i] = (load_le32(s.data() + kOffset[i] / 8) >> (kOffset[i] % 8)) &
             ((uint64_t{1} << kWidth[i]) - 1);
  }
}

// fe_carry brings limbs below 2^63 back to tight ones.
QUVO_FE_INLINE void fe_carry(Fe& h) {
  uint64_t c;
  for (int i = 0; i < kLimbs - 1; ++i) {
    c = h.v[i] >> kWidth[i], h.v[i] &= (i % 2 == 0 ? kMask26 : kMask25), h.v[i + 1] += c;
  }
  c = h.v[9] >> 25, h.v[9] &= kMask25, h.v[0] += 19 * c;
  c = h.v[0] >> 26, h.v[0] &= kMask26, h.v[1] += c;
}

// fe_carry_wide is fe_carry for products, in two interleaved chains: the sums of mul and sq
// reach 2^63, and the interleaving shortens the dependency chain.
QUVO_FE_INLINE void fe_carry_wide(Fe& h, uint64_t h0, uint64_t h1, uint64_t h2, uint64_t h3,
                                  uint64_t h4, uint64_t h5, uint64_t h6, uint64_t h7, uint64_t h8,
                                  uint64_t h9) {
  uint64_t c0, c1, c2, c3, c4, c5, c6, c7, c8, c9;
  c0 = h0 >> 26, h1 += c0, h0 &= kMask26;
  c4 = h4 >> 26, h5 += c4, h4 &= kMask26;
  c1 = h1 >> 25, h2 += c1, h1 &= kMask25;
  c5 = h5 >> 25, h6 += c5, h5 &= kMask25;
  c2 = h2 >> 26, h3 += c2, h2 &= kMask26;
  c6 = h6 >> 26, h7 += c6, h6 &= kMask26;
  c3 = h3 >> 25, h4 += c3, h3 &= kMask25;
  c7 = h7 >> 25, h8 += c7, h7 &= kMask25;
  c4 = h4 >> 26, h5 += c4, h4 &= kMask26;
  c8 = h8 >> 26, h9 += c8, h8 &= kMask26;
  c9 = h9 >> 25, h0 += 19 * c9, h9 &= kMask25;
  c0 = h0 >> 26, h1 += c0, h0 &= kMask26;
  h.v[0] = h0, h.v[1] = h1, h.v[2] = h2, h.v[3] = h3, h.v[4] = h4;
  h.v[5] = h5, h.v[6] = h6, h.v[7] = h7, h.v[8] = h8, h.v[9] = h9;
}

// fe_tobytes writes the canonical (fully reduced) little-endian encoding of `h`.
inline void fe_tobytes(std::span<uint8_t, kFieldBytes> s, const Fe& h) {
  Fe t = h;
  fe_carry(t);
  fe_carry(t);
  // Now t < 2^255 + 19 < 2p; q = 1 exactly when t >= p.
  uint64_t q = (t.v[0] + 19) >> 26;
  for (int i = 1; i < kLimbs; ++i) q = (t.v[i] + q) >> kWidth[i];
  t.v[0] += 19 * q;
  for (int i = 0; i < kLimbs - 1; ++i) {
    t.v[i + 1] += t.v[i] >> kWidth[i];
    t.v[i] &= (i % 2 == 0 ? kMask26 : kMask25);
  }
  t.v[9] &= kMask25;  // drops q·2^255
  uint64_t acc = 0;
  int bits = 0;
  size_t at = 0;
  for (int i = 0; i < kLimbs; ++i) {
    acc |= t.v[i] << bits;
    bits += kWidth[i];
    for (; bits >= 8; bits -= 8, acc >>= 8) s[at++] = static_cast<uint8_t>(acc);
  }
  s[at] = static_cast<uint8_t>(acc);
  wipe_object(t);
}

// fe_add computes f + g, not carried: the callers add at most three tight values in a row
// before a product or a subtraction, which mul, sq and sub_loose take.
QUVO_FE_INLINE void fe_add(Fe& h, const Fe& f, const Fe& g) {
  for (int i = 0; i < kLimbs; ++i) h.v[i] = f.v[i] + g.v[i];
}

// 2p in this layout, so that f + 2p - g never wraps for a tight g.
inline constexpr uint64_t kTwoP0 = 2 * (kMask26 - 18), kTwoPEven = 2 * kMask26,
                          kTwoPOdd = 2 * kMask25;

// fe_sub_uncarried computes f - g as f + 2p - g for a tight g, not carried: for tight f its
// limbs stay below three times tight, which mul and sq take.
QUVO_FE_INLINE void fe_sub_uncarried(Fe& h, const Fe& f, const Fe& g) {
  h.v[0] = (f.v[0] + kTwoP0) - g.v[0];
  for (int i = 1; i < kLimbs; ++i) h.v[i] = (f.v[i] + (i % 2 == 0 ? kTwoPEven : kTwoPOdd)) - g.v[i];
}

// fe_sub computes f - g for a tight g, carried.
QUVO_FE_INLINE void fe_sub(Fe& h, const Fe& f, const Fe& g) {
  fe_sub_uncarried(h, f, g);
  fe_carry(h);
}

// fe_sub_loose computes f - g for any g by carrying it first.
inline void fe_sub_loose(Fe& h, const Fe& f, const Fe& g) {
  Fe t = g;
  fe_carry(t);
  fe_sub(h, f, t);
}

// fe_neg computes -f with a tight result.
inline void fe_neg(Fe& h, const Fe& f) { fe_sub_loose(h, kFeZero, f); }

// Products stay out of line in WebAssembly: inlined into the ladder and the point formulas, V8
// spills their values (X25519 took about 1.4x as long).
#if defined(__wasm__)
#define QUVO_FE_PRODUCT [[gnu::noinline]] inline
#else
#define QUVO_FE_PRODUCT QUVO_FE_INLINE
#endif

QUVO_FE_PRODUCT void fe_mul(Fe& h, const Fe& f, const Fe& g) {
  const uint64_t f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4], f5 = f.v[5],
                 f6 = f.v[6], f7 = f.v[7], f8 = f.v[8], f9 = f.v[9];
  const uint64_t g0 = g.v[0], g1 = g.v[1], g2 = g.v[2], g3 = g.v[3], g4 = g.v[4], g5 = g.v[5],
                 g6 = g.v[6], g7 = g.v[7], g8 = g.v[8], g9 = g.v[9];
  const uint64_t f1_2 = 2 * f1;
  const uint64_t f3_2 = 2 * f3;
  const uint64_t f5_2 = 2 * f5;
  const uint64_t f7_2 = 2 * f7;
  const uint64_t g1_38 = 38 * g1;
  const uint64_t g2_19 = 19 * g2;
  const uint64_t g3_19 = 19 * g3;
  const uint64_t g3_38 = 38 * g3;
  const uint64_t g4_19 = 19 * g4;
  const uint64_t g5_19 = 19 * g5;
  const uint64_t g5_38 = 38 * g5;
  const uint64_t g6_19 = 19 * g6;
  const uint64_t g7_19 = 19 * g7;
  const uint64_t g7_38 = 38 * g7;
  const uint64_t g8_19 = 19 * g8;
  const uint64_t g9_19 = 19 * g9;
  const uint64_t g9_38 = 38 * g9;
  const uint64_t h0 = f0 * g0 + f1 * g9_38 + f2 * g8_19 + f3 * g7_38 + f4 * g6_19 + f5 * g5_38 +
                      f6 * g4_19 + f7 * g3_38 + f8 * g2_19 + f9 * g1_38;
  const uint64_t h1 = f0 * g1 + f1 * g0 + f2 * g9_19 + f3 * g8_19 + f4 * g7_19 + f5 * g6_19 +
                      f6 * g5_19 + f7 * g4_19 + f8 * g3_19 + f9 * g2_19;
  const uint64_t h2 = f0 * g2 + f1_2 * g1 + f2 * g0 + f3 * g9_38 + f4 * g8_19 + f5 * g7_38 +
                      f6 * g6_19 + f7 * g5_38 + f8 * g4_19 + f9 * g3_38;
  const uint64_t h3 = f0 * g3 + f1 * g2 + f2 * g1 + f3 * g0 + f4 * g9_19 + f5 * g8_19 + f6 * g7_19 +
                      f7 * g6_19 + f8 * g5_19 + f9 * g4_19;
  const uint64_t h4 = f0 * g4 + f1_2 * g3 + f2 * g2 + f3_2 * g1 + f4 * g0 + f5 * g9_38 +
                      f6 * g8_19 + f7 * g7_38 + f8 * g6_19 + f9 * g5_38;
  const uint64_t h5 = f0 * g5 + f1 * g4 + f2 * g3 + f3 * g2 + f4 * g1 + f5 * g0 + f6 * g9_19 +
                      f7 * g8_19 + f8 * g7_19 + f9 * g6_19;
  const uint64_t h6 = f0 * g6 + f1_2 * g5 + f2 * g4 + f3_2 * g3 + f4 * g2 + f5_2 * g1 + f6 * g0 +
                      f7 * g9_38 + f8 * g8_19 + f9 * g7_38;
  const uint64_t h7 = f0 * g7 + f1 * g6 + f2 * g5 + f3 * g4 + f4 * g3 + f5 * g2 + f6 * g1 +
                      f7 * g0 + f8 * g9_19 + f9 * g8_19;
  const uint64_t h8 = f0 * g8 + f1_2 * g7 + f2 * g6 + f3_2 * g5 + f4 * g4 + f5_2 * g3 + f6 * g2 +
                      f7_2 * g1 + f8 * g0 + f9 * g9_38;
  const uint64_t h9 = f0 * g9 + f1 * g8 + f2 * g7 + f3 * g6 + f4 * g5 + f5 * g4 + f6 * g3 +
                      f7 * g2 + f8 * g1 + f9 * g0;
  fe_carry_wide(h, h0, h1, h2, h3, h4, h5, h6, h7, h8, h9);
}

QUVO_FE_PRODUCT void fe_sq(Fe& h, const Fe& f) {
  const uint64_t f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4], f5 = f.v[5],
                 f6 = f.v[6], f7 = f.v[7], f8 = f.v[8], f9 = f.v[9];
  const uint64_t f1_2 = 2 * f1;
  const uint64_t f2_2 = 2 * f2;
  const uint64_t f3_2 = 2 * f3;
  const uint64_t f3_4 = 4 * f3;
  const uint64_t f4_2 = 2 * f4;
  const uint64_t f5_2 = 2 * f5;
  const uint64_t f5_4 = 4 * f5;
  const uint64_t f5_38 = 38 * f5;
  const uint64_t f6_2 = 2 * f6;
  const uint64_t f6_19 = 19 * f6;
  const uint64_t f6_38 = 38 * f6;
  const uint64_t f7_2 = 2 * f7;
  const uint64_t f7_4 = 4 * f7;
  const uint64_t f7_38 = 38 * f7;
  const uint64_t f7_76 = 76 * f7;
  const uint64_t f8_2 = 2 * f8;
  const uint64_t f8_19 = 19 * f8;
  const uint64_t f8_38 = 38 * f8;
  const uint64_t f9_2 = 2 * f9;
  const uint64_t f9_38 = 38 * f9;
  const uint64_t f9_76 = 76 * f9;
  const uint64_t h0 = f0 * f0 + f1 * f9_76 + f2 * f8_38 + f3 * f7_76 + f4 * f6_38 + f5 * f5_38;
  const uint64_t h1 = f0 * f1_2 + f2 * f9_38 + f3 * f8_38 + f4 * f7_38 + f5 * f6_38;
  const uint64_t h2 = f0 * f2_2 + f1 * f1_2 + f3 * f9_76 + f4 * f8_38 + f5 * f7_76 + f6 * f6_19;
  const uint64_t h3 = f0 * f3_2 + f1 * f2_2 + f4 * f9_38 + f5 * f8_38 + f6 * f7_38;
  const uint64_t h4 = f0 * f4_2 + f1 * f3_4 + f2 * f2 + f5 * f9_76 + f6 * f8_38 + f7 * f7_38;
  const uint64_t h5 = f0 * f5_2 + f1 * f4_2 + f2 * f3_2 + f6 * f9_38 + f7 * f8_38;
  const uint64_t h6 = f0 * f6_2 + f1 * f5_4 + f2 * f4_2 + f3 * f3_2 + f7 * f9_76 + f8 * f8_19;
  const uint64_t h7 = f0 * f7_2 + f1 * f6_2 + f2 * f5_2 + f3 * f4_2 + f8 * f9_38;
  const uint64_t h8 = f0 * f8_2 + f1 * f7_4 + f2 * f6_2 + f3 * f5_4 + f4 * f4 + f9 * f9_38;
  const uint64_t h9 = f0 * f9_2 + f1 * f8_2 + f2 * f7_2 + f3 * f6_2 + f4 * f5_2;
  fe_carry_wide(h, h0, h1, h2, h3, h4, h5, h6, h7, h8, h9);
}

// fe_mul_small multiplies by a constant below 2^32.
QUVO_FE_INLINE void fe_mul_small(Fe& h, const Fe& f, uint32_t k) {
  fe_carry_wide(h, f.v[0] * k, f.v[1] * k, f.v[2] * k, f.v[3] * k, f.v[4] * k, f.v[5] * k,
                f.v[6] * k, f.v[7] * k, f.v[8] * k, f.v[9] * k);
}

// fe_cswap swaps f and g when `mask` is all ones and leaves them when it is zero.
QUVO_FE_INLINE void fe_cswap(Fe& f, Fe& g, uint64_t mask) {
  mask = ct::value_barrier(mask);
  for (int i = 0; i < kLimbs; ++i) {
    const uint64_t x = mask & (f.v[i] ^ g.v[i]);
    f.v[i] ^= x, g.v[i] ^= x;
  }
}

// fe_cmov sets f = g when `mask` is all ones and leaves it when it is zero.
inline void fe_cmov(Fe& f, const Fe& g, uint64_t mask) {
  mask = ct::value_barrier(mask);
  for (int i = 0; i < kLimbs; ++i) f.v[i] ^= mask & (f.v[i] ^ g.v[i]);
}

}  // namespace quvo::crypto::curve25519::radix25
