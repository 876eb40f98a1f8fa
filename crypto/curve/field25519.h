// Arithmetic in GF(2^255 - 19). Every function here runs in constant time.
//
// Two limb layouts give the same values and the same interface: radix 2^51 (five limbs, 128-bit
// products) where the target multiplies 64 by 64 bits into 128, and radix 2^25.5 (ten limbs,
// 64-bit products) for WebAssembly, which has no such multiply: there the 2^51 layout pays for a
// call per product (in V8, X25519 took about 3x as long). QUVO_FE_RADIX_25 picks the second
// layout on any target, so native tests can run it.
#pragma once

#include <cstdint>

#include "ct/bytes.h"
#include "ct/ct.h"
#include "curve/field25519_base.h"
#include "curve/field25519_divsteps.h"

#if defined(__wasm__) || defined(QUVO_FE_RADIX_25)
#include "curve/field25519_radix25.h"
#else
#include "curve/field25519_radix51.h"
#endif

namespace quvo::crypto::curve25519 {

#if defined(__wasm__) || defined(QUVO_FE_RADIX_25)
using namespace radix25;
#else
using namespace radix51;
#endif

// fe_sqn squares `f` n times (n >= 1).
inline void fe_sqn(Fe& h, const Fe& f, int n) {
  fe_sq(h, f);
  for (int i = 1; i < n; ++i) fe_sq(h, h);
}

// fe_pow_2_250_1 sets `out` to z^(2^250 - 1) and `z11` to z^11: the shared start of inversion and
// square roots.
inline void fe_pow_2_250_1(Fe& out, Fe& z11, const Fe& z) {
  Fe t0, t1, t2;
  fe_sq(t0, z);         // 2
  fe_sqn(t1, t0, 2);    // 8
  fe_mul(t1, z, t1);    // 9
  fe_mul(z11, t0, t1);  // 11
  fe_sq(t0, z11);       // 22
  fe_mul(t1, t1, t0);   // 2^5 - 1
  fe_sqn(t0, t1, 5);
  fe_mul(t1, t0, t1);  // 2^10 - 1
  fe_sqn(t0, t1, 10);
  fe_mul(t0, t0, t1);  // 2^20 - 1
  fe_sqn(t2, t0, 20);
  fe_mul(t0, t2, t0);  // 2^40 - 1
  fe_sqn(t0, t0, 10);
  fe_mul(t1, t0, t1);  // 2^50 - 1
  fe_sqn(t0, t1, 50);
  fe_mul(t0, t0, t1);  // 2^100 - 1
  fe_sqn(t2, t0, 100);
  fe_mul(t0, t2, t0);  // 2^200 - 1
  fe_sqn(t0, t0, 50);
  fe_mul(out, t0, t1);  // 2^250 - 1
}

// fe_invert_fermat sets h = z^(p - 2), which is 1/z for nonzero z and 0 for z = 0.
inline void fe_invert_fermat(Fe& h, const Fe& z) {
  Fe t, z11;
  fe_pow_2_250_1(t, z11, z);
  fe_sqn(t, t, 5);    // 2^255 - 32
  fe_mul(h, t, z11);  // 2^255 - 21
}

// fe_invert_divsteps sets h = 1/z, and 0 for z = 0, by divsteps on the canonical encoding.
inline void fe_invert_divsteps(Fe& h, const Fe& z) {
  uint8_t s[kFieldBytes];
  fe_tobytes(s, z);
  divsteps::invert_canonical(s, s);
  fe_frombytes(h, s);
  wipe_object(s);
}

// fe_invert sets h = 1/z, and 0 for z = 0. Divsteps are the faster of the two in both limb
// layouts (FieldInvert in the curve benchmark).
inline void fe_invert(Fe& h, const Fe& z) { fe_invert_divsteps(h, z); }

// fe_pow22523 sets h = z^((p - 5) / 8) = z^(2^252 - 3).
inline void fe_pow22523(Fe& h, const Fe& z) {
  Fe t, z11;
  fe_pow_2_250_1(t, z11, z);
  fe_sqn(t, t, 2);  // 2^252 - 4
  fe_mul(h, t, z);
}

// fe_isnegative returns 1 when the canonical value of f is odd (RFC 8032 §5.1.2's sign of x).
inline uint32_t fe_isnegative(const Fe& f) {
  uint8_t s[kFieldBytes];
  fe_tobytes(s, f);
  const uint32_t odd = s[0] & 1u;
  wipe_object(s);
  return odd;
}

// fe_iszero returns all ones when f ≡ 0 mod p, else zero.
inline uint32_t fe_iszero(const Fe& f) {
  uint8_t s[kFieldBytes];
  fe_tobytes(s, f);
  uint32_t acc = 0;
  for (uint8_t b : s) acc |= b;
  wipe_object(s);
  return ct::is_zero(acc);
}

}  // namespace quvo::crypto::curve25519
