#include "curve/scalar25519.h"

#include <cstdint>

#include "ct/ct.h"
#include "curve/field25519.h"

namespace quvo::crypto::curve25519 {
namespace {

constexpr uint64_t kL[5] = {0x5812631a5cf5d3edULL, 0x14def9dea2f79cd6ULL, 0, 0x1000000000000000ULL,
                            0};
// floor(2^512 / L), for Barrett reduction (HAC 14.42 with b = 2^64, k = 4).
constexpr uint64_t kMu[5] = {0xed9ce5a30a2c131bULL, 0x2106215d086329a7ULL, 0xffffffffffffffebULL,
                             0xffffffffffffffffULL, 0xf};

// mul_limbs sets out[0 .. na + nb) = a · b.
void mul_limbs(uint64_t* out, const uint64_t* a, int na, const uint64_t* b, int nb) {
  for (int i = 0; i < na + nb; ++i) out[i] = 0;
  for (int i = 0; i < na; ++i) {
    uint64_t carry = 0;
    for (int j = 0; j < nb; ++j) {
      const u128 p = u128{a[i]} * b[j] + out[i + j] + carry;
      out[i + j] = static_cast<uint64_t>(p);
      carry = static_cast<uint64_t>(p >> 64);
    }
    out[i + nb] = carry;
  }
}

// sub_l_if_not_below subtracts L from r (5 limbs) when r >= L, without branching.
void sub_l_if_not_below(uint64_t r[5]) {
  uint64_t t[5];
  uint64_t borrow = 0;
  for (int i = 0; i < 5; ++i) {
    const u128 d = u128{r[i]} - kL[i] - borrow;
    t[i] = static_cast<uint64_t>(d);
    borrow = static_cast<uint64_t>(d >> 64) & 1;
  }
  const uint64_t keep = ct::value_barrier(0 - borrow);  // all ones when r < L
  for (int i = 0; i < 5; ++i) r[i] = (r[i] & keep) | (t[i] & ~keep);
}

// barrett sets out = x mod L for an 8-limb x.
void barrett(std::span<uint8_t, kScalarBytes> out, const uint64_t x[8]) {
  uint64_t q2[10], q3l[10];
  mul_limbs(q2, x + 3, 5, kMu, 5);
  const uint64_t* q3 = q2 + 5;
  mul_limbs(q3l, q3, 5, kL, 4);  // only the low five limbs are needed
  uint64_t r[5];
  uint64_t borrow = 0;
  for (int i = 0; i < 5; ++i) {
    const u128 d = u128{x[i]} - q3l[i] - borrow;
    r[i] = static_cast<uint64_t>(d);
    borrow = static_cast<uint64_t>(d >> 64) & 1;
  }
  // r < 3L here.
  sub_l_if_not_below(r);
  sub_l_if_not_below(r);
  for (int i = 0; i < 4; ++i) store_le64(out.data() + 8 * i, r[i]);
  wipe_object(q2);
  wipe_object(q3l);
  wipe_object(r);
}

}  // namespace

void sc_reduce(std::span<uint8_t, kScalarBytes> out,
               std::span<const uint8_t, kWideScalarBytes> in) {
  uint64_t x[8];
  for (int i = 0; i < 8; ++i) x[i] = load_le64(in.data() + 8 * i);
  barrett(out, x);
  wipe_object(x);
}

void sc_muladd(std::span<uint8_t, kScalarBytes> out, std::span<const uint8_t, kScalarBytes> a,
               std::span<const uint8_t, kScalarBytes> b, std::span<const uint8_t, kScalarBytes> c) {
  uint64_t al[4], bl[4], x[8];
  for (int i = 0; i < 4; ++i) {
    al[i] = load_le64(a.data() + 8 * i);
    bl[i] = load_le64(b.data() + 8 * i);
  }
  mul_limbs(x, al, 4, bl, 4);
  // a·b + c < 2^512 because a·b <= (2^256 - 1)^2.
  uint64_t carry = 0;
  for (int i = 0; i < 8; ++i) {
    const uint64_t ci = i < 4 ? load_le64(c.data() + 8 * i) : 0;
    const u128 s = u128{x[i]} + ci + carry;
    x[i] = static_cast<uint64_t>(s);
    carry = static_cast<uint64_t>(s >> 64);
  }
  barrett(out, x);
  wipe_object(al);
  wipe_object(bl);
  wipe_object(x);
}

bool sc_is_canonical_vartime(std::span<const uint8_t, kScalarBytes> s) {
  for (int i = 3; i >= 0; --i) {
    const uint64_t v = load_le64(s.data() + 8 * i);
    if (v != kL[i]) return v < kL[i];
  }
  return false;  // s == L
}

}  // namespace quvo::crypto::curve25519
