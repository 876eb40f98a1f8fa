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

}  // namespace

Status x25519(std::span<uint8_t, kX25519KeyBytes> out,
              std::span<const uint8_t, kX25519KeyBytes> scalar,
              std::span<const uint8_t, kX25519KeyBytes> point) {
  using namespace curve25519;
  std::array<uint8_t, kX25519KeyBytes> k;
  clamp(k, scalar);
  Fe x1, x2 = kFeOne, z2 = kFeZero, x3, z3 = kFeOne;
  Fe a, aa, b, bb, e, c, d, da, cb;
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

  fe_invert(z2, z2);
  fe_mul(x2, x2, z2);
  fe_tobytes(out, x2);

  uint32_t acc = 0;
  for (uint8_t byte : out) acc |= byte;
  const uint32_t zero = ct::is_zero(acc);
  wipe_object(k);
  wipe_object(x1);
  wipe_object(x2);
  wipe_object(z2);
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
  // Whether the point had low order is public: the peer chose it.
  if (ct::declassify(zero) != 0) return Status::bad_point;  // `out` already holds zeros
  return Status::ok;
}

void x25519_public_key(std::span<uint8_t, kX25519KeyBytes> out,
                       std::span<const uint8_t, kX25519KeyBytes> scalar) {
  using namespace curve25519;
  std::array<uint8_t, kX25519KeyBytes> k;
  clamp(k, scalar);
  GeP3 p;
  ge_scalarmult_base(p, k);
  // The birational map to the Montgomery curve: u = (1 + y) / (1 - y) = (Z + Y) / (Z - Y).
  Fe num, den;
  fe_add(num, p.z, p.y);
  fe_sub(den, p.z, p.y);
  fe_invert(den, den);
  fe_mul(num, num, den);
  fe_tobytes(out, num);
  wipe_object(k);
  wipe_object(p);
  wipe_object(num);
  wipe_object(den);
}

}  // namespace quvo::crypto
