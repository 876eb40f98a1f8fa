// Inversion in GF(2^255 - 19) by Bernstein and Yang's constant-time divsteps ("Fast
// constant-time gcd computation and modular inversion", 2019), in the half-delta form: a fixed 600
// steps, in 20 batches of 30 on the low bits of f and g, each batch's 2x2 transition matrix then
// applied to the full values. Numbers are nine signed limbs of 30 bits: 32-bit steps and 64-bit
// products. In WebAssembly it takes well under half the time of the 254 squarings of Fermat's
// inversion, natively about three quarters. No branch or memory index depends on the input.
#pragma once

#include <cstdint>
#include <span>

#include "ct/bytes.h"
#include "curve/field25519_base.h"

namespace quvo::crypto::curve25519::divsteps {

inline constexpr int kLimbs30 = 9;
inline constexpr int32_t kMask30 = (int32_t{1} << 30) - 1;

// Signed30 holds the sum of v[i]·2^(30·i). "Normalized" means v[0..7] in [0, 2^30) and a signed
// v[8], so that the value's sign is v[8]'s.
struct Signed30 {
  int32_t v[kLimbs30];
};

// p = 2^255 - 19 = -19 + 2^15·2^240 in signed limbs (for the updates), and normalized (f's start).
inline constexpr int32_t kP0 = -19, kP8 = int32_t{1} << 15;
inline constexpr Signed30 kPNormalized = {{kMask30 - 18, kMask30, kMask30, kMask30, kMask30,
                                           kMask30, kMask30, kMask30, (int32_t{1} << 15) - 1}};

// 1/p mod 2^30, by Newton's iteration (each step doubles the correct low bits; p is its own
// inverse mod 8).
constexpr uint32_t p_inverse_mod_2_30() {
  const uint32_t p = uint32_t{0} - 19;
  uint32_t x = p;
  for (int i = 0; i < 4; ++i) x *= 2 - p * x;
  return x & static_cast<uint32_t>(kMask30);
}
inline constexpr uint32_t kPInv30 = p_inverse_mod_2_30();
static_assert(((uint32_t{0} - 19) * kPInv30 & static_cast<uint32_t>(kMask30)) == 1);

// Transition of 30 divsteps: 2^30·(f', g') = (u·f + v·g, q·f + r·g), |u| + |v| <= 2^30 and
// |q| + |r| <= 2^30.
struct Transition {
  int32_t u, v, q, r;
};

// divsteps_30 runs 30 divsteps on the low 32 bits of f and g (f odd), with `delta2` = 2·delta,
// and returns the new 2·delta. Every step: when delta > 0 and g is odd, (f, g) = (g, (g - f) / 2)
// and delta = 1 - delta; otherwise g = (g + (g mod 2)·f) / 2 and delta = 1 + delta.
inline int32_t divsteps_30(int32_t delta2, uint32_t f, uint32_t g, Transition& t) {
  // The matrix rows in 32-bit wrapping arithmetic; the entries fit in int32 at the end.
  uint32_t u = 1, v = 0, q = 0, r = 1;
  for (int i = 0; i < 30; ++i) {
    const uint32_t positive = static_cast<uint32_t>((0 - delta2) >> 31);  // delta > 0
    const uint32_t odd = 0 - (g & 1);
    const uint32_t swap = positive & odd;
    // With swap, g -= f and f takes g's old value; without it, g += f when g is odd.
    g += ((f ^ swap) - swap) & odd;
    q += ((u ^ swap) - swap) & odd;
    r += ((v ^ swap) - swap) & odd;
    f += g & swap;
    u += q & swap;
    v += r & swap;
    delta2 = (delta2 ^ static_cast<int32_t>(swap)) - static_cast<int32_t>(swap) + 2;
    // g is even now. Halving it is doubling f's row of the matrix instead.
    g >>= 1;
    u <<= 1;
    v <<= 1;
  }
  t.u = static_cast<int32_t>(u), t.v = static_cast<int32_t>(v);
  t.q = static_cast<int32_t>(q), t.r = static_cast<int32_t>(r);
  return delta2;
}

// update_fg sets (f, g) = (u·f + v·g, q·f + r·g) / 2^30, exactly; both stay normalized.
inline void update_fg(Signed30& f, Signed30& g, const Transition& t) {
  const int64_t u = t.u, v = t.v, q = t.q, r = t.r;
  int64_t cf = u * f.v[0] + v * g.v[0];
  int64_t cg = q * f.v[0] + r * g.v[0];
  cf >>= 30;  // the low 30 bits are zero
  cg >>= 30;
  for (int i = 1; i < kLimbs30; ++i) {
    cf += u * f.v[i] + v * g.v[i];
    cg += q * f.v[i] + r * g.v[i];
    f.v[i - 1] = static_cast<int32_t>(cf) & kMask30;
    g.v[i - 1] = static_cast<int32_t>(cg) & kMask30;
    cf >>= 30;
    cg >>= 30;
  }
  f.v[8] = static_cast<int32_t>(cf);
  g.v[8] = static_cast<int32_t>(cg);
}

// update_de sets (d, e) = (u·d + v·e, q·d + r·e) / 2^30 mod p, for d and e in (-2p, p) and
// normalized; the results are too. A negative d or e counts as d + p or e + p, and a multiple of
// p chosen to clear the low 30 bits makes the division exact.
inline void update_de(Signed30& d, Signed30& e, const Transition& t) {
  const int32_t sd = d.v[8] >> 31, se = e.v[8] >> 31;
  int32_t md = (t.u & sd) + (t.v & se);
  int32_t me = (t.q & sd) + (t.r & se);
  const int64_t u = t.u, v = t.v, q = t.q, r = t.r;
  int64_t cd = u * d.v[0] + v * e.v[0];
  int64_t ce = q * d.v[0] + r * e.v[0];
  md -= static_cast<int32_t>((kPInv30 * static_cast<uint32_t>(cd) + static_cast<uint32_t>(md)) &
                             static_cast<uint32_t>(kMask30));
  me -= static_cast<int32_t>((kPInv30 * static_cast<uint32_t>(ce) + static_cast<uint32_t>(me)) &
                             static_cast<uint32_t>(kMask30));
  cd += int64_t{kP0} * md;
  ce += int64_t{kP0} * me;
  cd >>= 30;  // the low 30 bits are zero
  ce >>= 30;
  for (int i = 1; i < kLimbs30 - 1; ++i) {  // p's limbs 1 to 7 are zero
    cd += u * d.v[i] + v * e.v[i];
    ce += q * d.v[i] + r * e.v[i];
    d.v[i - 1] = static_cast<int32_t>(cd) & kMask30;
    e.v[i - 1] = static_cast<int32_t>(ce) & kMask30;
    cd >>= 30;
    ce >>= 30;
  }
  cd += u * d.v[8] + v * e.v[8] + int64_t{kP8} * md;
  ce += q * d.v[8] + r * e.v[8] + int64_t{kP8} * me;
  d.v[7] = static_cast<int32_t>(cd) & kMask30;
  e.v[7] = static_cast<int32_t>(ce) & kMask30;
  cd >>= 30;
  ce >>= 30;
  d.v[8] = static_cast<int32_t>(cd);
  e.v[8] = static_cast<int32_t>(ce);
}

// carry_30 brings limbs that may have left [0, 2^30) back to normalized ones.
inline void carry_30(Signed30& a) {
  for (int i = 0; i < kLimbs30 - 1; ++i) {
    a.v[i + 1] += a.v[i] >> 30;
    a.v[i] &= kMask30;
  }
}

// add_p_if_negative adds p to a normalized a < 0.
inline void add_p_if_negative(Signed30& a) {
  const int32_t negative = a.v[8] >> 31;
  a.v[0] += kP0 & negative;
  a.v[8] += kP8 & negative;
  carry_30(a);
}

// invert_canonical writes 1/z mod p (0 for z = 0) for a canonical little-endian z < p. `out` may
// alias `z`.
inline void invert_canonical(std::span<uint8_t, kFieldBytes> out,
                             std::span<const uint8_t, kFieldBytes> z) {
  Signed30 f = kPNormalized, g{}, d{}, e{};
  {
    uint64_t acc = 0;
    int bits = 0, at = 0;
    for (int i = 0; i < kLimbs30; ++i) {
      for (; bits < 30 && at < static_cast<int>(kFieldBytes); bits += 8) {
        acc |= uint64_t{z[at++]} << bits;
      }
      g.v[i] = static_cast<int32_t>(acc & static_cast<uint64_t>(kMask30));
      acc >>= 30;
      bits -= 30;
    }
  }
  e.v[0] = 1;
  // f = p and g = z; d·z ≡ f and e·z ≡ g (mod p) throughout. 600 half-delta divsteps take any
  // pair of 256-bit values to g = 0 and f = ±gcd = ±1 (for z ≢ 0), so 1/z = ±d.
  int32_t delta2 = 1;
  Transition t;
  for (int batch = 0; batch < 20; ++batch) {
    delta2 = divsteps_30(delta2, static_cast<uint32_t>(f.v[0]), static_cast<uint32_t>(g.v[0]), t);
    update_de(d, e, t);
    update_fg(f, g, t);
  }
  // d in (-2p, p): into (-p, p), times f's sign, then into [0, p).
  add_p_if_negative(d);
  const int32_t negative = f.v[8] >> 31;
  for (int32_t& limb : d.v) limb = (limb ^ negative) - negative;
  carry_30(d);
  add_p_if_negative(d);
  {
    uint64_t acc = 0;
    int bits = 0, at = 0;
    for (int i = 0; i < kLimbs30; ++i) {
      acc |= static_cast<uint64_t>(d.v[i]) << bits;
      for (bits += 30; bits >= 8 && at < static_cast<int>(kFieldBytes); bits -= 8, acc >>= 8) {
        out[at++] = static_cast<uint8_t>(acc);
      }
    }
  }
  wipe_object(f);
  wipe_object(g);
  wipe_object(d);
  wipe_object(e);
  wipe_object(t);
}

}  // namespace quvo::crypto::curve25519::divsteps
