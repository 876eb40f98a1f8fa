#include "curve/x25519.h"

#include <array>
#include <cstdint>

#include "ct/ct.h"
#include "curve/edwards25519.h"
#include "curve/field25519.h"

namespace quvo::crypto {

using curve25519::Fe;

namespace {

void clamp(std::array<uint8_t, kX25519KeyBytes>& k, std::span<const uint8_t, kX25519KeyBytes> s) {
  for (size_t i = 0; i < k.size(); ++i) k[i] = s[i];
  k[0] &= 248;
  k[31] &= 127;
  k[31] |= 64;
}

// ladder sets (x2 : z2) to the product of the clamped scalar `k` and the point with u = `point`,
// in projective form (z2 is zero for a low-order point).
void ladder(Fe& x2, Fe& z2, const std::array<uint8_t, kX25519KeyBytes>& k,
            std::span<const uint8_t, kX25519KeyBytes> point) {
  using namespace curve25519;
  Fe x1, x3, z3 = kFeOne;
  Fe a, aa, b, bb, e, c, d, da, cb;
  x2 = kFeOne;
  z2 = kFeZero;
  fe_frombytes(x1, point);
  x3 = x1;

  // Montgomery ladder (RFC 7748 §5), one conditional swap per scalar bit. The differences
  // only feed products, so they are left uncarried.
  uint64_t swap = 0;
  for (int t = 254; t >= 0; --t) {
    const uint64_t bit = (k[t >> 3] >> (t & 7)) & 1;
    swap ^= bit;
    fe_cswap(x2, x3, 0 - swap);
    fe_cswap(z2, z3, 0 - swap);
    swap = bit;
    fe_add(a, x2, z2);
    fe_sq(aa, a);
    fe_sub_uncarried(b, x2, z2);
    fe_sq(bb, b);
    fe_sub_uncarried(e, aa, bb);
    fe_add(c, x3, z3);
    fe_sub_uncarried(d, x3, z3);
    fe_mul(da, d, a);
    fe_mul(cb, c, b);
    fe_add(x3, da, cb);
    fe_sq(x3, x3);
    fe_sub_uncarried(z3, da, cb);
    fe_sq(z3, z3);
    fe_mul(z3, z3, x1);
    fe_mul(x2, aa, bb);
    fe_mul_small(z2, e, 121665);
    fe_add(z2, z2, aa);
    fe_mul(z2, z2, e);
  }
  fe_cswap(x2, x3, 0 - swap);
  fe_cswap(z2, z3, 0 - swap);

  wipe_object(x1);
  wipe_object(x3);
  wipe_object(z3);
  wipe_object(a);
  wipe_object(aa);
  wipe_object(b);
  wipe_object(bb);
  wipe_object(e);
  wipe_object(c);
  wipe_object(d);
  wipe_object(da);
  wipe_object(cb);
}

// finish_shared writes the affine u of a ladder's result to `out` and refuses an all-zero one.
Status finish_shared(std::span<uint8_t, kX25519KeyBytes> out, const Fe& x) {
  using namespace curve25519;
  fe_tobytes(out, x);
  uint32_t acc = 0;
  for (uint8_t byte : out) acc |= byte;
  const uint32_t zero = ct::is_zero(acc);
  // Whether the point had low order is public: the peer chose it.
  if (ct::declassify(zero) != 0) return Status::bad_point;  // `out` already holds zeros
  return Status::ok;
}

// base_point_u sets num / den to the public key of the clamped scalar `k`.
void base_point_u(Fe& num, Fe& den, const std::array<uint8_t, kX25519KeyBytes>& k) {
  using namespace curve25519;
  GeP3 p;
  ge_scalarmult_base(p, k);
  // The birational map to the Montgomery curve: u = (1 + y) / (1 - y) = (Z + Y) / (Z - Y).
  fe_add(num, p.z, p.y);
  fe_sub(den, p.z, p.y);
  wipe_object(p);
}

}  // namespace

Status x25519(std::span<uint8_t, kX25519KeyBytes> out,
              std::span<const uint8_t, kX25519KeyBytes> scalar,
              std::span<const uint8_t, kX25519KeyBytes> point) {
  using namespace curve25519;
  std::array<uint8_t, kX25519KeyBytes> k;
  clamp(k, scalar);
  Fe x2, z2;
  ladder(x2, z2, k, point);
  wipe_object(k);
  fe_invert(z2, z2);
  fe_mul(x2, x2, z2);
  const Status st = finish_shared(out, x2);
  wipe_object(x2);
  wipe_object(z2);
  return st;
}

Status x25519_with_public_key(std::span<uint8_t, kX25519KeyBytes> public_key,
                              std::span<uint8_t, kX25519KeyBytes> out,
                              std::span<const uint8_t, kX25519KeyBytes> scalar,
                              std::span<const uint8_t, kX25519KeyBytes> point) {
  using namespace curve25519;
  std::array<uint8_t, kX25519KeyBytes> k;
  clamp(k, scalar);
  Fe num, den, x2, z2, inv, t;
  base_point_u(num, den, k);
  ladder(x2, z2, k, point);
  wipe_object(k);
  // One inversion for both quotients: 1/den = z2 / (den·z2) and 1/z2 = den / (den·z2). A
  // low-order point leaves z2 = 0, which would spoil the product; it is taken as x2 / z2 = 0 / 1,
  // the zero that x25519 gives it.
  const uint64_t low = uint64_t{0} - (fe_iszero(z2) & 1);
  fe_cmov(x2, kFeZero, low);
  fe_cmov(z2, kFeOne, low);
  fe_mul(t, den, z2);
  fe_invert(inv, t);
  fe_mul(t, inv, z2);  // 1 / den
  fe_mul(num, num, t);
  fe_mul(t, inv, den);  // 1 / z2
  fe_mul(x2, x2, t);
  fe_tobytes(public_key, num);
  const Status st = finish_shared(out, x2);
  wipe_object(num);
  wipe_object(den);
  wipe_object(x2);
  wipe_object(z2);
  wipe_object(inv);
  wipe_object(t);
  return st;
}

void x25519_public_key(std::span<uint8_t, kX25519KeyBytes> out,
                       std::span<const uint8_t, kX25519KeyBytes> scalar) {
  using namespace curve25519;
  std::array<uint8_t, kX25519KeyBytes> k;
  clamp(k, scalar);
  Fe num, den;
  base_point_u(num, den, k);
  fe_invert(den, den);
  fe_mul(num, num, den);
  fe_tobytes(out, num);
  wipe_object(k);
  wipe_object(num);
  wipe_object(den);
}

}  // namespace quvo::crypto
