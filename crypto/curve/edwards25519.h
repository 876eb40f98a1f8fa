// The twisted Edwards curve -x^2 + y^2 = 1 + d·x^2·y^2 over GF(2^255 - 19) (RFC 8032 §5.1), in
// the coordinate systems of Hisil, Wong, Carter and Dawson (2008).
#pragma once

#include <cstdint>
#include <span>

#include "curve/field25519.h"

namespace quvo::crypto::curve25519 {

inline constexpr size_t kPointBytes = 32;

// Projective (X:Y:Z) with x = X/Z, y = Y/Z.
struct GeP2 {
  Fe x, y, z;
};

// Extended (X:Y:Z:T) with x = X/Z, y = Y/Z, x·y = T/Z.
struct GeP3 {
  Fe x, y, z, t;
};

// The result of an addition or doubling: ((X:Z), (Y:T)).
struct GeP1P1 {
  Fe x, y, z, t;
};

// An affine point ready for mixed addition: (y + x, y - x, 2·d·x·y).
struct GePrecomp {
  Fe yplusx, yminusx, xy2d;
};

// An extended point ready for addition: (Y + X, Y - X, Z, 2·d·T).
struct GeCached {
  Fe yplusx, yminusx, z, t2d;
};

// ge_scalarmult_base sets h = a·B for the base point B and a 32-byte little-endian scalar with
// a[31] <= 127. Constant time in `a`.
void ge_scalarmult_base(GeP3& h, std::span<const uint8_t, 32> a);

// ge_double_scalarmult_vartime sets r = a·A + b·B for scalars below 2^253.
// Variable time: inputs must be public.
void ge_double_scalarmult_vartime(GeP2& r, std::span<const uint8_t, 32> a, const GeP3& A,
                                  std::span<const uint8_t, 32> b);

// GeSplitTables holds the odd multiples P, 3P, ..., 15P of 2^(64·j)·P for j = 0..3, so that a
// product with it needs only a quarter of the doublings: a public key made ready for verifying
// many signatures.
inline constexpr int kSplitParts = 4;
struct GeSplitTables {
  GeCached part[kSplitParts][8];
};

// ge_split_tables fills `t` for the point `p` (192 doublings and 32 additions).
void ge_split_tables(GeSplitTables& t, const GeP3& p);

// ge_double_scalarmult_split_vartime sets r = a·A + b·B for scalars below 2^253, with `A` given
// by its tables: the same point as ge_double_scalarmult_vartime's, with a quarter of the
// doublings. Variable time: inputs must be public.
void ge_double_scalarmult_split_vartime(GeP2& r, std::span<const uint8_t, 32> a,
                                        const GeSplitTables& A, std::span<const uint8_t, 32> b);

// ge_frombytes_vartime decodes a point (RFC 8032 §5.1.3) into `h`. Returns false, leaving `h`
// unspecified, when y >= p, when no x exists, or for x = 0 with the sign bit set.
// Variable time: inputs must be public.
bool ge_frombytes_vartime(GeP3& h, std::span<const uint8_t, kPointBytes> s);

// ge_p3_neg sets r = -p.
void ge_p3_neg(GeP3& r, const GeP3& p);

// ge_p3_tobytes and ge_p2_tobytes write the canonical encoding of a point (RFC 8032 §5.1.2).
void ge_p3_tobytes(std::span<uint8_t, kPointBytes> s, const GeP3& h);
void ge_p2_tobytes(std::span<uint8_t, kPointBytes> s, const GeP2& h);

}  // namespace quvo::crypto::curve25519
