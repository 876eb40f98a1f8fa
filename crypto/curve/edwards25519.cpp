#include "curve/edwards25519.h"

#include <cstdint>

#include "ct/ct.h"
#include "curve/field25519.h"

#if defined(__wasm__)
#include <wasm_simd128.h>
#endif

namespace quvo::crypto::curve25519 {
namespace {

#include "curve/edwards25519_tables.inc"

// The fixed-base comb: signed digits of kCombWindow bits, summed in two passes (odd digits, then
// kCombWindow doublings, then even digits) over rows of kCombEntries multiples. The ten-limb
// build, whose selection is cheap, takes 5-bit digits: 52 additions instead of 64.
#if defined(__wasm__) || defined(QUVO_FE_RADIX_25)
#include "curve/edwards25519_comb5.inc"
constexpr int kCombWindow = 5;
constexpr int kCombRows = 26;
#define QUVO_COMB_TABLE kBaseComb5
#else
constexpr int kCombWindow = 4;
constexpr int kCombRows = 32;
#define QUVO_COMB_TABLE kBaseComb
#endif
constexpr int kCombEntries = 1 << (kCombWindow - 1);
constexpr int kCombDigits = 2 * kCombRows;

void p3_to_cached(GeCached& r, const GeP3& p) {
  fe_add(r.yplusx, p.y, p.x);
  fe_sub(r.yminusx, p.y, p.x);
  r.z = p.z;
  fe_mul(r.t2d, p.t, kD2);
}

void p1p1_to_p2(GeP2& r, const GeP1P1& p) {
  fe_mul(r.x, p.x, p.t);
  fe_mul(r.y, p.y, p.z);
  fe_mul(r.z, p.z, p.t);
}

void p1p1_to_p3(GeP3& r, const GeP1P1& p) {
  fe_mul(r.x, p.x, p.t);
  fe_mul(r.y, p.y, p.z);
  fe_mul(r.z, p.z, p.t);
  fe_mul(r.t, p.x, p.y);
}

void p3_to_p2(GeP2& r, const GeP3& p) {
  r.x = p.x;
  r.y = p.y;
  r.z = p.z;
}

// dbl-2008-hwcd.
void p2_dbl(GeP1P1& r, const GeP2& p) {
  Fe t0;
  fe_sq(r.x, p.x);
  fe_sq(r.z, p.y);
  fe_sq(r.t, p.z);
  fe_add(r.t, r.t, r.t);
  fe_add(r.y, p.x, p.y);
  fe_sq(t0, r.y);
  fe_add(r.y, r.z, r.x);
  fe_sub(r.z, r.z, r.x);
  fe_sub_loose(r.x, t0, r.y);
  fe_sub_loose(r.t, r.t, r.z);
}

void p3_dbl(GeP1P1& r, const GeP3& p) {
  GeP2 q;
  p3_to_p2(q, p);
  p2_dbl(r, q);
}

// add-2008-hwcd-3, with `negate` giving p - q.
void add_cached(GeP1P1& r, const GeP3& p, const GeCached& q, bool negate) {
  Fe t0;
  fe_add(r.x, p.y, p.x);
  fe_sub(r.y, p.y, p.x);
  fe_mul(r.z, r.x, negate ? q.yminusx : q.yplusx);
  fe_mul(r.y, r.y, negate ? q.yplusx : q.yminusx);
  fe_mul(r.t, q.t2d, p.t);
  fe_mul(r.x, p.z, q.z);
  fe_add(t0, r.x, r.x);
  fe_sub(r.x, r.z, r.y);
  fe_add(r.y, r.z, r.y);
  if (negate) {
    fe_sub(r.z, t0, r.t);
    fe_add(r.t, t0, r.t);
  } else {
    fe_add(r.z, t0, r.t);
    fe_sub(r.t, t0, r.t);
  }
}

// madd-2008-hwcd-3 (mixed addition with an affine point), with `negate` giving p - q. `negate`
// is public wherever it is used.
void add_precomp(GeP1P1& r, const GeP3& p, const GePrecomp& q, bool negate) {
  Fe t0;
  fe_add(r.x, p.y, p.x);
  fe_sub(r.y, p.y, p.x);
  fe_mul(r.z, r.x, negate ? q.yminusx : q.yplusx);
  fe_mul(r.y, r.y, negate ? q.yplusx : q.yminusx);
  fe_mul(r.t, q.xy2d, p.t);
  fe_add(t0, p.z, p.z);
  fe_sub(r.x, r.z, r.y);
  fe_add(r.y, r.z, r.y);
  if (negate) {
    fe_sub(r.z, t0, r.t);
    fe_add(r.t, t0, r.t);
  } else {
    fe_add(r.z, t0, r.t);
    fe_sub(r.t, t0, r.t);
  }
}

// abs_and_sign splits a digit |b| <= 16 into |b| and a mask of all ones when b < 0.
void abs_and_sign(int8_t b, uint32_t& babs, uint32_t& negative) {
  const uint32_t bu = static_cast<uint32_t>(int32_t{b});
  const uint32_t sign = bu >> 31;
  babs = bu - ((0u - sign) & (bu << 1));
  negative = 0u - sign;
}

#if !defined(__wasm__)
void precomp_cmov(GePrecomp& t, const GePrecomp& u, uint64_t mask) {
  fe_cmov(t.yplusx, u.yplusx, mask);
  fe_cmov(t.yminusx, u.yminusx, mask);
  fe_cmov(t.xy2d, u.xy2d, mask);
}

uint64_t mask64(uint32_t mask32) { return uint64_t{mask32} | (uint64_t{mask32} << 32); }

// negate_if sets t = -t when `negative` is all ones: y + x and y - x trade places, 2·d·x·y
// changes sign.
void negate_if(GePrecomp& t, uint32_t negative) {
  GePrecomp minus;
  minus.yplusx = t.yminusx;
  minus.yminusx = t.yplusx;
  fe_neg(minus.xy2d, t.xy2d);
  precomp_cmov(t, minus, mask64(negative));
}
#endif

#if defined(__wasm__) || defined(QUVO_FE_RADIX_25)
// The comb table again for the ten-limb layout, whose limbs fit 32 bits: each coordinate in twelve
// words (three 16-byte lanes), so that the constant-time selection masks half the bytes, and in
// WebAssembly a lane at a time.
constexpr int kPackedFeWords = 12;
struct PackedPrecomp {
  alignas(16) uint32_t w[3 * kPackedFeWords];
};

constexpr PackedPrecomp pack(const GePrecomp& p) {
  PackedPrecomp r{};
  const Fe* fe[3] = {&p.yplusx, &p.yminusx, &p.xy2d};
  for (int c = 0; c < 3; ++c) {
    for (int l = 0; l < kLimbs; ++l)
      r.w[kPackedFeWords * c + l] = static_cast<uint32_t>(fe[c]->v[l]);
  }
  return r;
}

struct PackedComb {
  PackedPrecomp row[kCombRows][kCombEntries];
};

constexpr PackedComb pack_comb() {
  PackedComb t{};
  for (int i = 0; i < kCombRows; ++i) {
    for (int j = 0; j < kCombEntries; ++j) t.row[i][j] = pack(QUVO_COMB_TABLE[i][j]);
  }
  return t;
}

constexpr PackedComb kPackedComb = pack_comb();

#if defined(__wasm__)
// 2p in the ten-limb layout, lane by lane; 2p - f has no negative limb for the table's tight f,
// and its limbs are within what fe_mul accepts.
constexpr uint32_t kTwoP[kPackedFeWords] = {2 * ((1u << 26) - 19),
                                            2 * ((1u << 25) - 1),
                                            2 * ((1u << 26) - 1),
                                            2 * ((1u << 25) - 1),
                                            2 * ((1u << 26) - 1),
                                            2 * ((1u << 25) - 1),
                                            2 * ((1u << 26) - 1),
                                            2 * ((1u << 25) - 1),
                                            2 * ((1u << 26) - 1),
                                            2 * ((1u << 25) - 1),
                                            0,
                                            0};

// select_comb sets t = b·(first entry of comb row pos) for a digit |b| <= kCombEntries, reading
// every entry of the row so that neither the digit nor its sign shows in the memory access. The
// selection, the negation and the widening to 64-bit limbs run in 16-byte lanes.
__attribute__((target("simd128"))) void select_comb(GePrecomp& t, int pos, int8_t b) {
  uint32_t babs, negative;
  abs_and_sign(b, babs, negative);
  const PackedPrecomp* row = kPackedComb.row[pos];
  const v128_t one = wasm_i32x4_make(1, 0, 0, 0);
  const v128_t zero = wasm_i32x4_splat(0);
  // The neutral point: y + x = y - x = 1, 2·d·x·y = 0.
  v128_t a[9] = {one, zero, zero, one, zero, zero, zero, zero, zero};
  for (uint32_t j = 0; j < kCombEntries; ++j) {
    const v128_t m = wasm_i32x4_splat(static_cast<int32_t>(ct::eq(babs, j + 1)));
    for (int k = 0; k < 9; ++k) {
      a[k] = wasm_v128_bitselect(wasm_v128_load(row[j].w + 4 * k), a[k], m);
    }
  }
  // -t: y + x and y - x trade places, 2·d·x·y becomes 2p - 2·d·x·y.
  const v128_t neg = wasm_i32x4_splat(static_cast<int32_t>(negative));
  v128_t r[9];
  for (int k = 0; k < 3; ++k) {
    r[k] = wasm_v128_bitselect(a[k + 3], a[k], neg);
    r[k + 3] = wasm_v128_bitselect(a[k], a[k + 3], neg);
    const v128_t minus = wasm_i32x4_sub(wasm_v128_load(kTwoP + 4 * k), a[k + 6]);
    r[k + 6] = wasm_v128_bitselect(minus, a[k + 6], neg);
  }
  Fe* fe[3] = {&t.yplusx, &t.yminusx, &t.xy2d};
  for (int c = 0; c < 3; ++c) {
    uint64_t* v = fe[c]->v;
    wasm_v128_store(v + 0, wasm_u64x2_extend_low_u32x4(r[3 * c]));
    wasm_v128_store(v + 2, wasm_u64x2_extend_high_u32x4(r[3 * c]));
    wasm_v128_store(v + 4, wasm_u64x2_extend_low_u32x4(r[3 * c + 1]));
    wasm_v128_store(v + 6, wasm_u64x2_extend_high_u32x4(r[3 * c + 1]));
    wasm_v128_store(v + 8, wasm_u64x2_extend_low_u32x4(r[3 * c + 2]));
  }
}
#else
void select_packed(PackedPrecomp& acc, const PackedPrecomp* row, uint32_t babs) {
  for (uint32_t j = 0; j < kCombEntries; ++j) {
    const uint32_t m = ct::eq(babs, j + 1);
    for (int k = 0; k < 3 * kPackedFeWords; ++k) acc.w[k] ^= m & (acc.w[k] ^ row[j].w[k]);
  }
}

// select_comb sets t = b·(first entry of comb row pos) for a digit |b| <= kCombEntries, reading
// every entry of the row so that neither the digit nor its sign shows in the memory access.
void select_comb(GePrecomp& t, int pos, int8_t b) {
  uint32_t babs, negative;
  abs_and_sign(b, babs, negative);
  PackedPrecomp acc{};
  acc.w[0] = 1;               // y + x of the neutral point
  acc.w[kPackedFeWords] = 1;  // y - x
  select_packed(acc, kPackedComb.row[pos], babs);
  Fe* fe[3] = {&t.yplusx, &t.yminusx, &t.xy2d};
  for (int c = 0; c < 3; ++c) {
    for (int l = 0; l < kLimbs; ++l) fe[c]->v[l] = acc.w[kPackedFeWords * c + l];
  }
  wipe_object(acc);
  negate_if(t, negative);
}
#endif
#else
// select_comb sets t = b·(first entry of comb row pos) for a digit |b| <= kCombEntries, reading
// every entry of the row so that neither the digit nor its sign shows in the memory access.
void select_comb(GePrecomp& t, int pos, int8_t b) {
  uint32_t babs, negative;
  abs_and_sign(b, babs, negative);
  t.yplusx = kFeOne;
  t.yminusx = kFeOne;
  t.xy2d = kFeZero;
  for (uint32_t j = 0; j < kCombEntries; ++j) {
    precomp_cmov(t, QUVO_COMB_TABLE[pos][j], mask64(ct::eq(babs, j + 1)));
  }
  negate_if(t, negative);
}
#endif

// wnaf writes the width-w (w <= 8) non-adjacent form of a scalar below 2^253: odd digits with
// |d| < 2^(w-1), at most one nonzero digit in any w consecutive positions. Below 2^253 the top
// digit is positive, so no carry is left beyond position 255.
void wnaf(int8_t naf[256], std::span<const uint8_t, 32> s, int w) {
  uint64_t x[5];
  for (int i = 0; i < 4; ++i) x[i] = load_le64(s.data() + 8 * i);
  x[4] = 0;
  for (int i = 0; i < 256; ++i) naf[i] = 0;
  const uint64_t width = uint64_t{1} << w;
  const uint64_t window_mask = width - 1;
  uint64_t carry = 0;
  int pos = 0;
  while (pos < 256) {
    const int idx = pos / 64;
    const int bit = pos % 64;
    uint64_t buf = x[idx] >> bit;
    if (bit > 64 - w) buf |= x[idx + 1] << (64 - bit);
    const uint64_t window = carry + (buf & window_mask);
    if ((window & 1) == 0) {
      ++pos;
      continue;
    }
    if (window < width / 2) {
      carry = 0;
      naf[pos] = static_cast<int8_t>(window);
    } else {
      carry = 1;
      naf[pos] = static_cast<int8_t>(static_cast<int>(window) - static_cast<int>(width));
    }
    pos += w;
  }
}

constexpr int kVarWindowA = 5;  // 8 odd multiples of A, made at each call
constexpr int kVarWindowB = 8;  // 64 odd multiples of B, in kBaseOdd

// odd_multiples fills out[0..n) with P, 3P, ..., (2n - 1)P.
void odd_multiples(GeCached* out, int n, const GeP3& p) {
  GeP1P1 t;
  GeP3 u, p2;
  p3_to_cached(out[0], p);
  p3_dbl(t, p);
  p1p1_to_p3(p2, t);
  for (int i = 1; i < n; ++i) {
    add_cached(t, p2, out[i - 1], false);
    p1p1_to_p3(u, t);
    p3_to_cached(out[i], u);
  }
}

// times_2_64 sets r = 2^64·p.
void times_2_64(GeP3& r, const GeP3& p) {
  GeP1P1 t;
  GeP2 q;
  p3_dbl(t, p);
  for (int i = 1; i < 64; ++i) {
    p1p1_to_p2(q, t);
    p2_dbl(t, q);
  }
  p1p1_to_p3(r, t);
}

// The odd multiples of 2^64·B, 2^128·B and 2^192·B, made once; those of B are kBaseOdd.
struct BaseParts {
  GeCached part[kSplitParts - 1][1 << (kVarWindowB - 2)];
};

const BaseParts& base_parts() {
  static const BaseParts table = [] {
    BaseParts t;
    for (int j = 1; j < kSplitParts; ++j) {
      uint8_t e[32] = {};
      e[8 * j] = 1;
      GeP3 b;
      ge_scalarmult_base(b, e);
      odd_multiples(t.part[j - 1], 1 << (kVarWindowB - 2), b);
    }
    return t;
  }();
  return table;
}

// split_wnaf writes the width-w forms of the four 64-bit parts of `s`.
void split_wnaf(int8_t naf[kSplitParts][256], std::span<const uint8_t, 32> s, int w) {
  for (int j = 0; j < kSplitParts; ++j) {
    uint8_t part[32] = {};
    for (int i = 0; i < 8; ++i) part[i] = s[8 * j + i];
    wnaf(naf[j], part, w);
  }
}

void add_digit(GeP1P1& t, GeP3& u, const GeCached* table, int8_t d) {
  p1p1_to_p3(u, t);
  add_cached(t, u, table[(d < 0 ? -d : d) / 2], d < 0);
}

}  // namespace

void ge_scalarmult_base(GeP3& h, std::span<const uint8_t, 32> a) {
  constexpr uint32_t kDigitMask = (1u << kCombWindow) - 1;
  int8_t e[kCombDigits];
  for (int i = 0; i < kCombDigits; ++i) {
    const int bit = kCombWindow * i, at = bit / 8;
    const uint32_t two = a[at] | (at + 1 < 32 ? uint32_t{a[at + 1]} << 8 : 0u);
    e[i] = static_cast<int8_t>((two >> (bit % 8)) & kDigitMask);
  }
  // Signed digits |e[i]| <= kCombEntries, so that a = sum e[i]·2^(kCombWindow·i); with
  // a[31] <= 127 the top digit takes the last carry.
  int8_t carry = 0;
  for (int i = 0; i < kCombDigits - 1; ++i) {
    e[i] = static_cast<int8_t>(e[i] + carry);
    carry = static_cast<int8_t>((e[i] + kCombEntries) >> kCombWindow);
    e[i] = static_cast<int8_t>(e[i] - carry * (1 << kCombWindow));
  }
  e[kCombDigits - 1] = static_cast<int8_t>(e[kCombDigits - 1] + carry);

  GeP1P1 r;
  GeP2 s;
  GePrecomp t;
  h.x = kFeZero;
  h.y = kFeOne;
  h.z = kFeOne;
  h.t = kFeZero;
  for (int i = 1; i < kCombDigits; i += 2) {
    select_comb(t, i / 2, e[i]);
    add_precomp(r, h, t, false);
    p1p1_to_p3(h, r);
  }
  p3_dbl(r, h);
  for (int k = 1; k < kCombWindow; ++k) {
    p1p1_to_p2(s, r);
    p2_dbl(r, s);
  }
  p1p1_to_p3(h, r);
  for (int i = 0; i < kCombDigits; i += 2) {
    select_comb(t, i / 2, e[i]);
    add_precomp(r, h, t, false);
    p1p1_to_p3(h, r);
  }
  wipe_object(e);
  wipe_object(r);
  wipe_object(s);
  wipe_object(t);
}

void ge_double_scalarmult_vartime(GeP2& r, std::span<const uint8_t, 32> a, const GeP3& A,
                                  std::span<const uint8_t, 32> b) {
  int8_t anaf[256], bnaf[256];
  wnaf(anaf, a, kVarWindowA);
  wnaf(bnaf, b, kVarWindowB);

  GeCached ai[1 << (kVarWindowA - 2)];  // A, 3A, ..., 15A
  GeP1P1 t;
  GeP3 u;
  odd_multiples(ai, 1 << (kVarWindowA - 2), A);

  r.x = kFeZero;
  r.y = kFeOne;
  r.z = kFeOne;
  int i = 255;
  while (i >= 0 && anaf[i] == 0 && bnaf[i] == 0) --i;
  for (; i >= 0; --i) {
    p2_dbl(t, r);
    if (anaf[i] != 0) {
      p1p1_to_p3(u, t);
      add_cached(t, u, ai[(anaf[i] < 0 ? -anaf[i] : anaf[i]) / 2], anaf[i] < 0);
    }
    if (bnaf[i] != 0) {
      p1p1_to_p3(u, t);
      add_precomp(t, u, kBaseOdd[(bnaf[i] < 0 ? -bnaf[i] : bnaf[i]) / 2], bnaf[i] < 0);
    }
    p1p1_to_p2(r, t);
  }
}

void ge_split_tables(GeSplitTables& t, const GeP3& p) {
  static_assert(sizeof t.part[0] / sizeof t.part[0][0] == 1 << (kVarWindowA - 2));
  GeP3 q = p;
  for (int j = 0; j < kSplitParts; ++j) {
    if (j > 0) times_2_64(q, q);
    odd_multiples(t.part[j], 1 << (kVarWindowA - 2), q);
  }
}

void ge_double_scalarmult_split_vartime(GeP2& r, std::span<const uint8_t, 32> a,
                                        const GeSplitTables& A, std::span<const uint8_t, 32> b) {
  // a·A + b·B = sum over j of a_j·(2^(64·j)·A) + b_j·(2^(64·j)·B), each a_j, b_j below 2^64.
  int8_t anaf[kSplitParts][256], bnaf[kSplitParts][256];
  split_wnaf(anaf, a, kVarWindowA);
  split_wnaf(bnaf, b, kVarWindowB);
  const BaseParts& base = base_parts();

  GeP1P1 t;
  GeP3 u;
  r.x = kFeZero;
  r.y = kFeOne;
  r.z = kFeOne;
  int i = 255;
  auto zero_at = [&](int at) {
    for (int j = 0; j < kSplitParts; ++j) {
      if (anaf[j][at] != 0 || bnaf[j][at] != 0) return false;
    }
    return true;
  };
  while (i >= 0 && zero_at(i)) --i;
  for (; i >= 0; --i) {
    p2_dbl(t, r);
    for (int j = 0; j < kSplitParts; ++j) {
      if (anaf[j][i] != 0) add_digit(t, u, A.part[j], anaf[j][i]);
    }
    for (int j = 1; j < kSplitParts; ++j) {
      if (bnaf[j][i] != 0) add_digit(t, u, base.part[j - 1], bnaf[j][i]);
    }
    if (const int8_t d = bnaf[0][i]; d != 0) {
      p1p1_to_p3(u, t);
      add_precomp(t, u, kBaseOdd[(d < 0 ? -d : d) / 2], d < 0);
    }
    p1p1_to_p2(r, t);
  }
}

bool ge_frombytes_vartime(GeP3& h, std::span<const uint8_t, kPointBytes> s) {
  // y must be canonical: reject 2^255 - 19 <= y < 2^255.
  bool y_is_max = (s[31] & 0x7f) == 0x7f && s[0] >= 0xed;
  for (int i = 1; i < 31 && y_is_max; ++i) y_is_max = s[i] == 0xff;
  if (y_is_max) return false;

  Fe u, v, v3, vxx, check;
  fe_frombytes(h.y, s);
  h.z = kFeOne;
  fe_sq(u, h.y);
  fe_mul(v, u, kD);
  fe_sub(u, u, h.z);  // u = y^2 - 1
  fe_add(v, v, h.z);  // v = d·y^2 + 1

  // x = u·v^3·(u·v^7)^((p - 5) / 8) (RFC 8032 §5.1.3).
  fe_sq(v3, v);
  fe_mul(v3, v3, v);
  fe_sq(h.x, v3);
  fe_mul(h.x, h.x, v);
  fe_mul(h.x, h.x, u);
  fe_pow22523(h.x, h.x);
  fe_mul(h.x, h.x, v3);
  fe_mul(h.x, h.x, u);

  fe_sq(vxx, h.x);
  fe_mul(vxx, vxx, v);
  fe_sub_loose(check, vxx, u);
  if (!fe_iszero(check)) {
    fe_add(check, vxx, u);
    if (!fe_iszero(check)) return false;
    fe_mul(h.x, h.x, kSqrtM1);
  }
  const uint32_t sign = s[31] >> 7;
  if (fe_iszero(h.x) && sign != 0) return false;
  if (fe_isnegative(h.x) != sign) fe_neg(h.x, h.x);
  fe_mul(h.t, h.x, h.y);
  return true;
}

void ge_p3_neg(GeP3& r, const GeP3& p) {
  fe_neg(r.x, p.x);
  r.y = p.y;
  r.z = p.z;
  fe_neg(r.t, p.t);
}

void ge_p2_tobytes(std::span<uint8_t, kPointBytes> s, const GeP2& h) {
  Fe recip, x, y;
  fe_invert(recip, h.z);
  fe_mul(x, h.x, recip);
  fe_mul(y, h.y, recip);
  fe_tobytes(s, y);
  s[31] = static_cast<uint8_t>(s[31] ^ (fe_isnegative(x) << 7));
  wipe_object(recip);
  wipe_object(x);
  wipe_object(y);
}

void ge_p3_tobytes(std::span<uint8_t, kPointBytes> s, const GeP3& h) {
  GeP2 p;
  p3_to_p2(p, h);
  ge_p2_tobytes(s, p);
  wipe_object(p);
}

}  // namespace quvo::crypto::curve25519
