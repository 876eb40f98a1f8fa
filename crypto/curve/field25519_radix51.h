// GF(2^255 - 19) in radix 2^51: five 64-bit limbs, products in 128 bits. Included through
// field25519.h, which adds the operations built from these.
//
// Limb bounds: "tight" limbs are below 2^51 + 2^13 (outputs of mul, sq, carry, frombytes);
// "loose" limbs are below 2^54. mul and sq accept loose inputs. add of two tight values is loose;
// sub(a, b) needs a tight b and is loose when a is below 2^53; sub_loose takes any b.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "ct/bytes.h"
#include "ct/ct.h"
#include "curve/field25519_base.h"

namespace quvo::crypto::curve25519::radix51 {

inline constexpr uint64_t kMask51 = (uint64_t{1} << 51) - 1;

// Fe holds v[0] + v[1]·2^51 + v[2]·2^102 + v[3]·2^153 + v[4]·2^204, not necessarily reduced.
struct Fe {
  uint64_t v[5];
};

inline constexpr Fe kFeZero = {{0, 0, 0, 0, 0}};
inline constexpr Fe kFeOne = {{1, 0, 0, 0, 0}};

// fe_from51 makes a constant from its radix-2^51 limbs, the form the tables are written in.
constexpr Fe fe_from51(uint64_t l0, uint64_t l1, uint64_t l2, uint64_t l3, uint64_t l4) {
  return {{l0, l1, l2, l3, l4}};
}

// fe_frombytes reads a little-endian value, ignoring bit 255 (RFC 7748 §5). Values from p to
// 2^255 - 1 are accepted unreduced.
inline void fe_frombytes(Fe& h, std::span<const uint8_t, kFieldBytes> s) {
  h.v[0] = load_le64(s.data()) & kMask51;
  h.v[1] = (load_le64(s.data() + 6) >> 3) & kMask51;
  h.v[2] = (load_le64(s.data() + 12) >> 6) & kMask51;
  h.v[3] = (load_le64(s.data() + 19) >> 1) & kMask51;
  h.v[4] = (load_le64(s.data() + 24) >> 12) & kMask51;
}

// fe_carry brings loose limbs (below 2^63) back to tight ones.
QUVO_FE_INLINE void fe_carry(Fe& h) {
  uint64_t c;
  c = h.v[0] >> 51, h.v[0] &= kMask51, h.v[1] += c;
  c = h.v[1] >> 51, h.v[1] &= kMask51, h.v[2] += c;
  c = h.v[2] >> 51, h.v[2] &= kMask51, h.v[3] += c;
  c = h.v[3] >> 51, h.v[3] &= kMask51, h.v[4] += c;
  c = h.v[4] >> 51, h.v[4] &= kMask51, h.v[0] += 19 * c;
  c = h.v[0] >> 51, h.v[0] &= kMask51, h.v[1] += c;
}

// fe_tobytes writes the canonical (fully reduced) little-endian encoding of `h`.
inline void fe_tobytes(std::span<uint8_t, kFieldBytes> s, const Fe& h) {
  Fe t = h;
  fe_carry(t);
  fe_carry(t);
  // Now t < 2^255 + 19 < 2p; q = 1 exactly when t >= p.
  uint64_t q = (t.v[0] + 19) >> 51;
  q = (t.v[1] + q) >> 51;
  q = (t.v[2] + q) >> 51;
  q = (t.v[3] + q) >> 51;
  q = (t.v[4] + q) >> 51;
  t.v[0] += 19 * q;
  t.v[1] += t.v[0] >> 51, t.v[0] &= kMask51;
  t.v[2] += t.v[1] >> 51, t.v[1] &= kMask51;
  t.v[3] += t.v[2] >> 51, t.v[2] &= kMask51;
  t.v[4] += t.v[3] >> 51, t.v[3] &= kMask51;
  t.v[4] &= kMask51;  // drops q·2^255
  store_le64(s.data(), t.v[0] | (t.v[1] << 51));
  store_le64(s.data() + 8, (t.v[1] >> 13) | (t.v[2] << 38));
  store_le64(s.data() + 16, (t.v[2] >> 26) | (t.v[3] << 25));
  store_le64(s.data() + 24, (t.v[3] >> 39) | (t.v[4] << 12));
  wipe_object(t);
}

QUVO_FE_INLINE void fe_add(Fe& h, const Fe& f, const Fe& g) {
  h.v[0] = f.v[0] + g.v[0];
  h.v[1] = f.v[1] + g.v[1];
  h.v[2] = f.v[2] + g.v[2];
  h.v[3] = f.v[3] + g.v[3];
  h.v[4] = f.v[4] + g.v[4];
}

// fe_sub computes f - g as f + 2p - g for a tight g, so the limbs never wrap.
QUVO_FE_INLINE void fe_sub(Fe& h, const Fe& f, const Fe& g) {
  h.v[0] = (f.v[0] + 0xfffffffffffdaULL) - g.v[0];
  h.v[1] = (f.v[1] + 0xffffffffffffeULL) - g.v[1];
  h.v[2] = (f.v[2] + 0xffffffffffffeULL) - g.v[2];
  h.v[3] = (f.v[3] + 0xffffffffffffeULL) - g.v[3];
  h.v[4] = (f.v[4] + 0xffffffffffffeULL) - g.v[4];
}

// fe_sub_uncarried is fe_sub: here sub never carries.
QUVO_FE_INLINE void fe_sub_uncarried(Fe& h, const Fe& f, const Fe& g) { fe_sub(h, f, g); }

// fe_sub_loose computes f - g for any g by carrying it first.
inline void fe_sub_loose(Fe& h, const Fe& f, const Fe& g) {
  Fe t = g;
  fe_carry(t);
  fe_sub(h, f, t);
}

// fe_neg computes -f with a tight result.
inline void fe_neg(Fe& h, const Fe& f) {
  fe_sub_loose(h, kFeZero, f);
  fe_carry(h);
}

// Carries of a 128-bit product vector: the top carry times 19 fits 64 bits for loose inputs
// (r4 < 5·2^108 + 2^64).
QUVO_FE_INLINE void fe_reduce_wide(Fe& h, u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
  r1 += r0 >> 51;
  r2 += r1 >> 51;
  r3 += r2 >> 51;
  r4 += r3 >> 51;
  uint64_t h0 = (static_cast<uint64_t>(r0) & kMask51) + 19 * static_cast<uint64_t>(r4 >> 51);
  uint64_t h1 = (static_cast<uint64_t>(r1) & kMask51) + (h0 >> 51);
  h.v[0] = h0 & kMask51;
  h.v[1] = h1;
  h.v[2] = static_cast<uint64_t>(r2) & kMask51;
  h.v[3] = static_cast<uint64_t>(r3) & kMask51;
  h.v[4] = static_cast<uint64_t>(r4) & kMask51;
}

QUVO_FE_INLINE void fe_mul(Fe& h, const Fe& f, const Fe& g) {
  const uint64_t f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
  const uint64_t g0 = g.v[0], g1 = g.v[1], g2 = g.v[2], g3 = g.v[3], g4 = g.v[4];
  const uint64_t g1_19 = 19 * g1, g2_19 = 19 * g2, g3_19 = 19 * g3, g4_19 = 19 * g4;
  const u128 r0 =
      u128{f0} * g0 + u128{f1} * g4_19 + u128{f2} * g3_19 + u128{f3} * g2_19 + u128{f4} * g1_19;
  const u128 r1 =
      u128{f0} * g1 + u128{f1} * g0 + u128{f2} * g4_19 + u128{f3} * g3_19 + u128{f4} * g2_19;
  const u128 r2 =
      u128{f0} * g2 + u128{f1} * g1 + u128{f2} * g0 + u128{f3} * g4_19 + u128{f4} * g3_19;
  const u128 r3 = u128{f0} * g3 + u128{f1} * g2 + u128{f2} * g1 + u128{f3} * g0 + u128{f4} * g4_19;
  const u128 r4 = u128{f0} * g4 + u128{f1} * g3 + u128{f2} * g2 + u128{f3} * g1 + u128{f4} * g0;
  fe_reduce_wide(h, r0, r1, r2, r3, r4);
}

QUVO_FE_INLINE void fe_sq(Fe& h, const Fe& f) {
  const uint64_t f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
  const uint64_t f0_2 = 2 * f0, f1_2 = 2 * f1;
  const uint64_t f3_19 = 19 * f3, f4_19 = 19 * f4, f3_38 = 38 * f3, f4_38 = 38 * f4;
  const u128 r0 = u128{f0} * f0 + u128{f1} * f4_38 + u128{f2} * f3_38;
  const u128 r1 = u128{f0_2} * f1 + u128{f2} * f4_38 + u128{f3} * f3_19;
  const u128 r2 = u128{f0_2} * f2 + u128{f1} * f1 + u128{f3} * f4_38;
  const u128 r3 = u128{f0_2} * f3 + u128{f1_2} * f2 + u128{f4} * f4_19;
  const u128 r4 = u128{f0_2} * f4 + u128{f1_2} * f3 + u128{f2} * f2;
  fe_reduce_wide(h, r0, r1, r2, r3, r4);
}

// fe_mul_small multiplies by a constant below 2^32.
QUVO_FE_INLINE void fe_mul_small(Fe& h, const Fe& f, uint32_t k) {
  fe_reduce_wide(h, u128{f.v[0]} * k, u128{f.v[1]} * k, u128{f.v[2]} * k, u128{f.v[3]} * k,
                 u128{f.v[4]} * k);
}

// fe_cswap swaps f and g when `mask` is all ones and leaves them when it is zero.
QUVO_FE_INLINE void fe_cswap(Fe& f, Fe& g, uint64_t mask) {
  mask = ct::value_barrier(mask);
  uint64_t x;
  x = mask & (f.v[0] ^ g.v[0]), f.v[0] ^= x, g.v[0] ^= x;
  x = mask & (f.v[1] ^ g.v[1]), f.v[1] ^= x, g.v[1] ^= x;
  x = mask & (f.v[2] ^ g.v[2]), f.v[2] ^= x, g.v[2] ^= x;
  x = mask & (f.v[3] ^ g.v[3]), f.v[3] ^= x, g.v[3] ^= x;
  x = mask & (f.v[4] ^ g.v[4]), f.v[4] ^= x, g.v[4] ^= x;
}

// fe_cmov sets f = g when `mask` is all ones and leaves it when it is zero.
inline void fe_cmov(Fe& f, const Fe& g, uint64_t mask) {
  mask = ct::value_barrier(mask);
  for (int i = 0; i < 5; ++i) f.v[i] ^= mask & (f.v[i] ^ g.v[i]);
}

}  // namespace quvo::crypto::curve25519::radix51
