// Argon2id as RFC 9106 section 3 describes it, single-threaded: lanes are filled one after the
// other within each slice, which gives the same result as running them in parallel.
#include "kdf/argon2.h"

#include <algorithm>
#include <cstring>

#include "ct/bytes.h"
#include "ct/ct.h"
#include "hash/blake2b.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif
#if defined(__wasm_simd128__)
#include <wasm_simd128.h>
#endif

namespace quvo::crypto {
namespace {

constexpr size_t kWords = kArgon2BlockBytes / 8;
constexpr uint32_t kSyncPoints = 4;  // slices per pass
constexpr uint32_t kTypeId = 2;      // Argon2id
constexpr size_t kPrehashBytes = 64;
constexpr uint64_t kMax32 = 0xffffffffu;

// H' of RFC 9106 section 3.3: variable-length hash built from BLAKE2b.
void hash_long(std::span<uint8_t> out, std::span<const uint8_t> a) {
  uint8_t len_le[4];
  store_le32(len_le, static_cast<uint32_t>(out.size()));
  Blake2b h;
  if (out.size() <= kBlake2bMaxDigestBytes) {
    (void)h.init(out.size());
    h.update(len_le);
    h.update(a);
    h.finish(out);
    return;
  }
  uint8_t v[kBlake2bMaxDigestBytes];
  (void)h.init(kBlake2bMaxDigestBytes);
  h.update(len_le);
  h.update(a);
  h.finish(v);
  size_t done = 0;
  while (out.size() - done > kBlake2bMaxDigestBytes) {
    std::memcpy(out.data() + done, v, kBlake2bMaxDigestBytes / 2);
    done += kBlake2bMaxDigestBytes / 2;
    const size_t next = std::min(kBlake2bMaxDigestBytes, out.size() - done);
    if (next == kBlake2bMaxDigestBytes) {
      (void)blake2b(v, v);
    } else {
      (void)blake2b(out.subspan(done, next), v);
      done += next;
    }
  }
  if (done < out.size()) std::memcpy(out.data() + done, v, out.size() - done);
  wipe_object(v);
}

inline uint64_t fblamka(uint64_t x, uint64_t y) {
  const uint64_t m = 0xffffffffu;
  return x + y + 2 * ((x & m) * (y & m));
}

#define QUVO_ARGON2_G(a, b, c, d) \
  do {                            \
    a = fblamka(a, b);            \
    d = rotr64(d ^ a, 32);        \
    c = fblamka(c, d);            \
    b = rotr64(b ^ c, 24);        \
    a = fblamka(a, b);            \
    d = rotr64(d ^ a, 16);        \
    c = fblamka(c, d);            \
    b = rotr64(b ^ c, 63);        \
  } while (0)

// The permutation P (RFC 9106 section 3.6) over sixteen words at the offsets o0..o15 of `in`,
// with `out` (an array of the same shape) receiving the result. The words sit in locals so that
// the compiler keeps them in registers: in WebAssembly (V8) Argon2id at the backup's parameters
// ran in about 185 ms this way against about 210 ms working on the block in place.
#define QUVO_ARGON2_PERMUTE(load, store)                                                          \
  do {                                                                                            \
    uint64_t v0 = load(o0), v1 = load(o1), v2 = load(o2), v3 = load(o3), v4 = load(o4),           \
             v5 = load(o5), v6 = load(o6), v7 = load(o7), v8 = load(o8), v9 = load(o9),           \
             v10 = load(o10), v11 = load(o11), v12 = load(o12), v13 = load(o13), v14 = load(o14), \
             v15 = load(o15);                                                                     \
    QUVO_ARGON2_G(v0, v4, v8, v12);                                                               \
    QUVO_ARGON2_G(v1, v5, v9, v13);                                                               \
    QUVO_ARGON2_G(v2, v6, v10, v14);                                                              \
    QUVO_ARGON2_G(v3, v7, v11, v15);                                                              \
    QUVO_ARGON2_G(v0, v5, v10, v15);                                                              \
    QUVO_ARGON2_G(v1, v6, v11, v12);                                                              \
    QUVO_ARGON2_G(v2, v7, v8, v13);                                                               \
    QUVO_ARGON2_G(v3, v4, v9, v14);                                                               \
    store(o0, v0);                                                                                \
    store(o1, v1);                                                                                \
    store(o2, v2);                                                                                \
    store(o3, v3);                                                                                \
    store(o4, v4);                                                                                \
    store(o5, v5);                                                                                \
    store(o6, v6);                                                                                \
    store(o7, v7);                                                                                \
    store(o8, v8);                                                                                \
    store(o9, v9);                                                                                \
    store(o10, v10);                                                                              \
    store(o11, v11);                                                                              \
    store(o12, v12);                                                                              \
    store(o13, v13);                                                                              \
    store(o14, v14);                                                                              \
    store(o15, v15);                                                                              \
  } while (0)

// One row: 16 consecutive words from `r` into `z`.
inline void permute_row(const uint64_t* r, uint64_t* z) {
  constexpr int o0 = 0, o1 = 1, o2 = 2, o3 = 3, o4 = 4, o5 = 5, o6 = 6, o7 = 7, o8 = 8, o9 = 9,
                o10 = 10, o11 = 11, o12 = 12, o13 = 13, o14 = 14, o15 = 15;
#define QUVO_LOAD(o) r[o]
#define QUVO_STORE(o, v) z[o] = v
  QUVO_ARGON2_PERMUTE(QUVO_LOAD, QUVO_STORE);
#undef QUVO_STORE
#undef QUVO_LOAD
}

// One column: the word pairs 2i, 2i + 1 of every row of `z`, finished straight into `out` as
// Z ^ R, and with `xor_out` also ^ the old `out`.
template <bool xor_out>
inline void permute_column(const uint64_t* z, const uint64_t* r, uint64_t* out) {
  constexpr int o0 = 0, o1 = 1, o2 = 16, o3 = 17, o4 = 32, o5 = 33, o6 = 48, o7 = 49, o8 = 64,
                o9 = 65, o10 = 80, o11 = 81, o12 = 96, o13 = 97, o14 = 112, o15 = 113;
#define QUVO_LOAD(o) z[o]
#define QUVO_STORE(o, v) out[o] = (xor_out ? out[o] : 0) ^ (v) ^ r[o]
  QUVO_ARGON2_PERMUTE(QUVO_LOAD, QUVO_STORE);
#undef QUVO_STORE
#undef QUVO_LOAD
}

#undef QUVO_ARGON2_PERMUTE
#undef QUVO_ARGON2_G

template <bool xor_out>
void fill_block_portable(const Argon2Block& prev, const Argon2Block& ref, Argon2Block& out) {
  uint64_t r[kWords];
  uint64_t z[kWords];
  for (size_t i = 0; i < kWords; ++i) r[i] = prev.v[i] ^ ref.v[i];
  for (size_t i = 0; i < 8; ++i) permute_row(r + 16 * i, z + 16 * i);
  for (size_t i = 0; i < 8; ++i) {
    permute_column<xor_out>(z + 2 * i, r + 2 * i, out.v.data() + 2 * i);
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
// The block fill in AVX2: one row of the 4x4 word matrix per register, the diagonals reached by
// rotating rows b, c and d. Chosen at run time where the processor has AVX2. At the backup's
// parameters it took about 113 ms against 144 ms for the portable fill; a 128-bit (SSE2) form
// was slower than the portable one.
#define QUVO_ARGON2_AVX2 [[gnu::always_inline, gnu::target("avx2")]] inline

QUVO_ARGON2_AVX2 __m256i fblamka4(__m256i x, __m256i y) {
  const __m256i p = _mm256_mul_epu32(x, y);
  return _mm256_add_epi64(_mm256_add_epi64(x, y), _mm256_add_epi64(p, p));
}

QUVO_ARGON2_AVX2 void g4(__m256i& a, __m256i& b, __m256i& c, __m256i& d) {
  const __m256i r24 = _mm256_setr_epi8(3, 4, 5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10, 3, 4,
                                       5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10);
  const __m256i r16 = _mm256_setr_epi8(2, 3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9, 2, 3,
                                       4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9);
  a = fblamka4(a, b);
  d = _mm256_shuffle_epi32(_mm256_xor_si256(d, a), _MM_SHUFFLE(2, 3, 0, 1));
  c = fblamka4(c, d);
  b = _mm256_shuffle_epi8(_mm256_xor_si256(b, c), r24);
  a = fblamka4(a, b);
  d = _mm256_shuffle_epi8(_mm256_xor_si256(d, a), r16);
  c = fblamka4(c, d);
  b = _mm256_xor_si256(b, c);
  b = _mm256_or_si256(_mm256_srli_epi64(b, 63), _mm256_add_epi64(b, b));
}

// p4 is P over the 4x4 matrix with rows a, b, c, d: its columns, then its diagonals.
QUVO_ARGON2_AVX2 void p4(__m256i& a, __m256i& b, __m256i& c, __m256i& d) {
  g4(a, b, c, d);
  b = _mm256_permute4x64_epi64(b, _MM_SHUFFLE(0, 3, 2, 1));
  c = _mm256_permute4x64_epi64(c, _MM_SHUFFLE(1, 0, 3, 2));
  d = _mm256_permute4x64_epi64(d, _MM_SHUFFLE(2, 1, 0, 3));
  g4(a, b, c, d);
  b = _mm256_permute4x64_epi64(b, _MM_SHUFFLE(2, 1, 0, 3));
  c = _mm256_permute4x64_epi64(c, _MM_SHUFFLE(1, 0, 3, 2));
  d = _mm256_permute4x64_epi64(d, _MM_SHUFFLE(0, 3, 2, 1));
}

// p4x2 is p4 on two independent matrices at once.
QUVO_ARGON2_AVX2 void p4x2(__m256i& a, __m256i& b, __m256i& c, __m256i& d, __m256i& e, __m256i& f,
                           __m256i& g, __m256i& h) {
  p4(a, b, c, d);
  p4(e, f, g, h);
}

// Two word pairs, from two rows, as one register, and back.
QUVO_ARGON2_AVX2 __m256i load_pairs(const uint64_t* lo, const uint64_t* hi) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi)), 1);
}
QUVO_ARGON2_AVX2 void store_pairs(uint64_t* lo, uint64_t* hi, __m256i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lo), _mm256_castsi256_si128(v));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(hi), _mm256_extracti128_si256(v, 1));
}

template <bool xor_out>
[[gnu::target("avx2")]] void fill_block_avx2(const Argon2Block& prev, const Argon2Block& ref,
                                             Argon2Block& out) {
  constexpr size_t kQuads = kWords / 4;
  alignas(32) uint64_t z[kWords];
  __m256i r[kQuads];
  for (size_t i = 0; i < kQuads; ++i) {
    r[i] = _mm256_xor_si256(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(prev.v.data() + 4 * i)),
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ref.v.data() + 4 * i)));
  }
  // Rows: sixteen consecutive words each, two rows at a time so that their independent chains
  // overlap.
  for (size_t i = 0; i < 8; i += 2) {
    __m256i a = r[4 * i], b = r[4 * i + 1], c = r[4 * i + 2], d = r[4 * i + 3];
    __m256i e = r[4 * i + 4], f = r[4 * i + 5], g = r[4 * i + 6], h = r[4 * i + 7];
    p4x2(a, b, c, d, e, f, g, h);
    __m256i* q = reinterpret_cast<__m256i*>(z + 16 * i);
    _mm256_store_si256(q, a);
    _mm256_store_si256(q + 1, b);
    _mm256_store_si256(q + 2, c);
    _mm256_store_si256(q + 3, d);
    _mm256_store_si256(q + 4, e);
    _mm256_store_si256(q + 5, f);
    _mm256_store_si256(q + 6, g);
    _mm256_store_si256(q + 7, h);
  }
  // Columns: word pair i of every row, two columns at a time.
  for (size_t i = 0; i < 8; i += 2) {
    uint64_t* col = z + 2 * i;
    uint64_t* next = col + 2;
    __m256i a = load_pairs(col, col + 16), b = load_pairs(col + 32, col + 48);
    __m256i c = load_pairs(col + 64, col + 80), d = load_pairs(col + 96, col + 112);
    __m256i e = load_pairs(next, next + 16), f = load_pairs(next + 32, next + 48);
    __m256i g = load_pairs(next + 64, next + 80), h = load_pairs(next + 96, next + 112);
    p4x2(a, b, c, d, e, f, g, h);
    store_pairs(col, col + 16, a);
    store_pairs(col + 32, col + 48, b);
    store_pairs(col + 64, col + 80, c);
    store_pairs(col + 96, col + 112, d);
    store_pairs(next, next + 16, e);
    store_pairs(next + 32, next + 48, f);
    store_pairs(next + 64, next + 80, g);
    store_pairs(next + 96, next + 112, h);
  }
  for (size_t i = 0; i < kQuads; ++i) {
    __m256i* dst = reinterpret_cast<__m256i*>(out.v.data() + 4 * i);
    __m256i v = _mm256_xor_si256(_mm256_load_si256(reinterpret_cast<const __m256i*>(z) + i), r[i]);
    if (xor_out) v = _mm256_xor_si256(v, _mm256_loadu_si256(dst));
    _mm256_storeu_si256(dst, v);
  }
}

#undef QUVO_ARGON2_AVX2

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif  // __x86_64__

#if defined(__wasm_simd128__)
// The block fill in WebAssembly SIMD: two words per register, a row of the 4x4 word matrix in
// two registers. Four P run at once, step by step, so that their dependency chains overlap. At
// the backup's parameters (64 MiB, t=3) this ran about 1.2x faster than the portable fill in
// Node and 1.3x in chromium; one P at a time was about 1.3x slower, and two at a time as fast
// in Node but about 1.2x slower in chromium.
#define QUVO_ARGON2_W128 [[gnu::always_inline]] inline

constexpr int kSets = 4;  // P computed together

// The BLAKE2b mix on two register pairs (four words) at once. One two-input shuffle per operand
// gathers the low halves of all four words and the low and high extending products split them
// again: eight shuffles and products for four words, against ten with one pair at a time. (A
// 64-bit multiply of masked words was slower in V8, which builds it from three products.)
QUVO_ARGON2_W128 void fblamka2x2(v128_t& x0, v128_t& x1, v128_t y0, v128_t y1) {
  const v128_t xl = wasm_i32x4_shuffle(x0, x1, 0, 2, 4, 6);
  const v128_t yl = wasm_i32x4_shuffle(y0, y1, 0, 2, 4, 6);
  const v128_t p0 = wasm_u64x2_extmul_low_u32x4(xl, yl);
  const v128_t p1 = wasm_u64x2_extmul_high_u32x4(xl, yl);
  x0 = wasm_i64x2_add(wasm_i64x2_add(x0, y0), wasm_i64x2_add(p0, p0));
  x1 = wasm_i64x2_add(wasm_i64x2_add(x1, y1), wasm_i64x2_add(p1, p1));
}

QUVO_ARGON2_W128 v128_t rotr32(v128_t x) { return wasm_i32x4_shuffle(x, x, 1, 0, 3, 2); }
// By 24 as shifts: V8 gives this byte shuffle no single instruction and reloads its mask.
QUVO_ARGON2_W128 v128_t rotr24(v128_t x) {
  return wasm_v128_or(wasm_u64x2_shr(x, 24), wasm_i64x2_shl(x, 40));
}
QUVO_ARGON2_W128 v128_t rotr16(v128_t x) {
  return wasm_i8x16_shuffle(x, x, 2, 3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9);
}
QUVO_ARGON2_W128 v128_t rotr63(v128_t x) {
  return wasm_v128_or(wasm_u64x2_shr(x, 63), wasm_i64x2_add(x, x));
}

// The sixteen words of one P as eight registers: (v0 v1) (v2 v3) ... (v14 v15).
struct Sixteen {
  v128_t v[8];
};

#define QUVO_EACH(stmt)                       \
  do {                                        \
    for (int k = 0; k < 2 * kSets; ++k) stmt; \
  } while (0)

// The mix on each pair k, k + 1: the two registers of one row of one set.
#define QUVO_MUL(x, y)                                                                     \
  do {                                                                                     \
    for (int k = 0; k < 2 * kSets; k += 2) fblamka2x2(*x[k], *x[k + 1], *y[k], *y[k + 1]); \
  } while (0)

// G on the word pairs *a[k], *b[k], *c[k], *d[k], for every k.
QUVO_ARGON2_W128 void g2(v128_t* a[], v128_t* b[], v128_t* c[], v128_t* d[]) {
  QUVO_MUL(a, b);
  QUVO_EACH(*d[k] = rotr32(wasm_v128_xor(*d[k], *a[k])));
  QUVO_MUL(c, d);
  QUVO_EACH(*b[k] = rotr24(wasm_v128_xor(*b[k], *c[k])));
  QUVO_MUL(a, b);
  QUVO_EACH(*d[k] = rotr16(wasm_v128_xor(*d[k], *a[k])));
  QUVO_MUL(c, d);
  QUVO_EACH(*b[k] = rotr63(wasm_v128_xor(*b[k], *c[k])));
}

#undef QUVO_MUL
#undef QUVO_EACH

// P on each of kSets sets of sixteen words.
QUVO_ARGON2_W128 void p2(Sixteen* q) {
  v128_t *a[2 * kSets], *b[2 * kSets], *c[2 * kSets], *d[2 * kSets];
  for (int s = 0; s < kSets; ++s) {
    for (int h = 0; h < 2; ++h) {
      a[2 * s + h] = &q[s].v[h];
      b[2 * s + h] = &q[s].v[2 + h];
      c[2 * s + h] = &q[s].v[4 + h];
      d[2 * s + h] = &q[s].v[6 + h];
    }
  }
  g2(a, b, c, d);
  // The diagonals: b as (v5 v6) (v7 v4), c as (v10 v11) (v8 v9), d as (v15 v12) (v13 v14).
  v128_t t[2 * kSets], u[2 * kSets];
  for (int s = 0; s < kSets; ++s) {
    v128_t* v = q[s].v;
    t[2 * s] = wasm_i64x2_shuffle(v[2], v[3], 1, 2);
    t[2 * s + 1] = wasm_i64x2_shuffle(v[3], v[2], 1, 2);
    u[2 * s] = wasm_i64x2_shuffle(v[7], v[6], 1, 2);
    u[2 * s + 1] = wasm_i64x2_shuffle(v[6], v[7], 1, 2);
    b[2 * s] = &t[2 * s];
    b[2 * s + 1] = &t[2 * s + 1];
    c[2 * s] = &v[5];
    c[2 * s + 1] = &v[4];
    d[2 * s] = &u[2 * s];
    d[2 * s + 1] = &u[2 * s + 1];
  }
  g2(a, b, c, d);
  for (int s = 0; s < kSets; ++s) {
    v128_t* v = q[s].v;
    v[2] = wasm_i64x2_shuffle(t[2 * s + 1], t[2 * s], 1, 2);
    v[3] = wasm_i64x2_shuffle(t[2 * s], t[2 * s + 1], 1, 2);
    v[6] = wasm_i64x2_shuffle(u[2 * s], u[2 * s + 1], 1, 2);
    v[7] = wasm_i64x2_shuffle(u[2 * s + 1], u[2 * s], 1, 2);
  }
}

QUVO_ARGON2_W128 v128_t load2(const uint64_t* w) { return wasm_v128_load(w); }
QUVO_ARGON2_W128 void store2(uint64_t* w, v128_t v) { wasm_v128_store(w, v); }

template <bool xor_out>
void fill_block_wasm(const Argon2Block& prev, const Argon2Block& ref, Argon2Block& out) {
  alignas(16) uint64_t r[kWords];
  alignas(16) uint64_t z[kWords];
  const uint64_t* p = prev.v.data();
  const uint64_t* f = ref.v.data();
  uint64_t* o = out.v.data();
  // Rows: sixteen consecutive words each. R = prev ^ ref is kept for the end, with the old `out`
  // already mixed in under xor_out: its loads then overlap those of `ref` and are not left for
  // the last steps (about 5 % faster in Node, the same in chromium).
#pragma clang loop unroll(disable)
  for (int i = 0; i < 8; i += kSets) {
    Sixteen q[kSets];
    for (int s = 0; s < kSets; ++s) {
      for (int k = 0; k < 8; ++k) {
        const int j = 16 * (i + s) + 2 * k;
        q[s].v[k] = wasm_v128_xor(load2(p + j), load2(f + j));
        store2(r + j, xor_out ? wasm_v128_xor(q[s].v[k], load2(o + j)) : q[s].v[k]);
      }
    }
    p2(q);
    for (int s = 0; s < kSets; ++s) {
      for (int k = 0; k < 8; ++k) store2(z + 16 * (i + s) + 2 * k, q[s].v[k]);
    }
  }
  // Columns: word pair i of every row, finished straight into `out` as Z ^ R.
#pragma clang loop unroll(disable)
  for (int i = 0; i < 8; i += kSets) {
    Sixteen q[kSets];
    for (int s = 0; s < kSets; ++s) {
      for (int k = 0; k < 8; ++k) q[s].v[k] = load2(z + 2 * (i + s) + 16 * k);
    }
    p2(q);
    for (int s = 0; s < kSets; ++s) {
      for (int k = 0; k < 8; ++k) {
        const int j = 2 * (i + s) + 16 * k;
        store2(o + j, wasm_v128_xor(q[s].v[k], load2(r + j)));
      }
    }
  }
}

#undef QUVO_ARGON2_W128
#endif  // __wasm_simd128__

bool g_portable_fill = false;

template <bool xor_out>
void fill_block_impl(const Argon2Block& prev, const Argon2Block& ref, Argon2Block& out) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (!g_portable_fill && has_avx2()) return fill_block_avx2<xor_out>(prev, ref, out);
#endif
#if defined(__wasm_simd128__)
  if (!g_portable_fill) return fill_block_wasm<xor_out>(prev, ref, out);
#endif
  fill_block_portable<xor_out>(prev, ref, out);
}

// fill_block computes G(prev, ref) into `out`; with `xor_out` (passes after the first, version
// 0x13) the old contents of `out` are mixed in as well. `out` may be the same block as `ref`
// (next_addresses does that): both inputs are read before `out` is written.
void fill_block(const Argon2Block& prev, const Argon2Block& ref, Argon2Block& out, bool xor_out) {
  if (xor_out) {
    fill_block_impl<true>(prev, ref, out);
  } else {
    fill_block_impl<false>(prev, ref, out);
  }
}

struct Instance {
  std::span<Argon2Block> memory;
  uint32_t passes;
  uint32_t lanes;
  uint32_t lane_length;
  uint32_t segment_length;
  uint32_t memory_blocks;
};

// The reference index within a lane (RFC 9106 section 3.4.1.2), from J1 and the position.
uint32_t index_alpha(const Instance& in, uint32_t pass, uint32_t slice, uint32_t index, uint64_t j1,
                     bool same_lane) {
  // The finished blocks that may be referenced: in the first pass those of the earlier slices,
  // later the other three segments; in its own lane also this segment's blocks so far. In its
  // own lane the block just before this one is excluded; in another lane, for a segment's first
  // block, the last of the set is.
  uint64_t area = (pass == 0 ? uint64_t{slice} * in.segment_length
                             : uint64_t{in.lane_length} - in.segment_length) +
                  (same_lane ? index : 0);
  if (same_lane || index == 0) area -= 1;
  uint64_t rel = (j1 * j1) >> 32;
  rel = area - 1 - ((area * rel) >> 32);
  const uint64_t start =
      (pass != 0 && slice != kSyncPoints - 1) ? uint64_t{slice + 1} * in.segment_length : 0;
  // start + rel < 2 * lane_length, so one conditional subtraction is the modulo.
  const uint64_t pos = start + rel;
  return static_cast<uint32_t>(pos >= in.lane_length ? pos - in.lane_length : pos);
}

void next_addresses(Argon2Block& address, Argon2Block& input, const Argon2Block& zero) {
  ++input.v[6];
  fill_block(zero, input, address, false);
  fill_block(zero, address, address, false);
}

void fill_segment(const Instance& in, uint32_t pass, uint32_t lane, uint32_t slice) {
  const bool independent = pass == 0 && slice < kSyncPoints / 2;
  Argon2Block address{}, input{}, zero{};
  if (independent) {
    input.v[0] = pass;
    input.v[1] = lane;
    input.v[2] = slice;
    input.v[3] = in.memory_blocks;
    input.v[4] = in.passes;
    input.v[5] = kTypeId;
  }
  uint32_t start = 0;
  if (pass == 0 && slice == 0) {
    start = 2;  // the first two blocks of each lane come from H0
    if (independent) next_addresses(address, input, zero);
  }
  const size_t lane_base = size_t{lane} * in.lane_length;
  size_t curr = lane_base + size_t{slice} * in.segment_length + start;
  size_t prev = (curr % in.lane_length == 0) ? curr + in.lane_length - 1 : curr - 1;
  for (uint32_t i = start; i < in.segment_length; ++i, ++curr, ++prev) {
    if (slice == 0 && i == 1) prev = curr - 1;  // the lane's second block follows its first
    uint64_t pseudo_rand;
    if (independent) {
      if (i % kWords == 0) next_addresses(address, input, zero);
      pseudo_rand = address.v[i % kWords];
    } else {
      // Argon2id's second half indexes memory by data on purpose (RFC 9106 section 3.4.1.1);
      // its side-channel resistance rests on the data-independent first half pass.
      pseudo_rand = ct::declassify(in.memory[prev].v[0]);
    }
    uint32_t ref_lane = static_cast<uint32_t>(pseudo_rand >> 32) % in.lanes;
    if (pass == 0 && slice == 0) ref_lane = lane;
    const uint32_t ref_index =
        index_alpha(in, pass, slice, i, pseudo_rand & kMax32, ref_lane == lane);
    const Argon2Block& ref = in.memory[size_t{ref_lane} * in.lane_length + ref_index];
    fill_block(in.memory[prev], ref, in.memory[curr], pass != 0);
  }
  wipe_object(address);
  wipe_object(input);
}

void load_block(Argon2Block& b, const uint8_t* bytes) {
  for (size_t i = 0; i < kWords; ++i) b.v[i] = load_le64(bytes + 8 * i);
}

void store_block(uint8_t* bytes, const Argon2Block& b) {
  for (size_t i = 0; i < kWords; ++i) store_le64(bytes + 8 * i, b.v[i]);
}

void update_le32(Blake2b& h, uint64_t v) {
  uint8_t b[4];
  store_le32(b, static_cast<uint32_t>(v));
  h.update(b);
}

}  // namespace

bool argon2_set_portable_fill(bool on) {
  const bool was = g_portable_fill;
  g_portable_fill = on;
  return was;
}

size_t argon2_work_blocks(uint32_t m_kib, uint32_t lanes) {
  if (lanes == 0) return 0;
  const uint64_t unit = uint64_t{kSyncPoints} * lanes;
  return static_cast<size_t>(m_kib / unit * unit);
}

Argon2Status argon2id_derive(std::span<uint8_t> out, std::span<const uint8_t> password,
                             std::span<const uint8_t> salt, uint32_t m_kib, uint32_t t,
                             uint32_t lanes, std::span<Argon2Block> work,
                             std::span<const uint8_t> secret, std::span<const uint8_t> associated) {
  Argon2Status status = Argon2Status::ok;
  if (out.size() < kArgon2MinOutputBytes) {
    status = Argon2Status::output_too_short;
  } else if (out.size() > kMax32) {
    status = Argon2Status::output_too_long;
  } else if (password.size() > kMax32) {
    status = Argon2Status::password_too_long;
  } else if (salt.size() < kArgon2MinSaltBytes) {
    status = Argon2Status::salt_too_short;
  } else if (salt.size() > kMax32) {
    status = Argon2Status::salt_too_long;
  } else if (secret.size() > kMax32) {
    status = Argon2Status::secret_too_long;
  } else if (associated.size() > kMax32) {
    status = Argon2Status::associated_too_long;
  } else if (t == 0) {
    status = Argon2Status::time_too_small;
  } else if (lanes == 0) {
    status = Argon2Status::lanes_too_few;
  } else if (lanes > kArgon2MaxLanes) {
    status = Argon2Status::lanes_too_many;
  } else if (uint64_t{m_kib} < uint64_t{kArgon2MinMemoryKiBPerLane} * lanes) {
    status = Argon2Status::memory_too_little;
  } else if (work.size() < argon2_work_blocks(m_kib, lanes)) {
    status = Argon2Status::work_area_too_small;
  }
  if (status != Argon2Status::ok) {
    ct::wipe(out);
    return status;
  }

  Instance in;
  in.memory_blocks = static_cast<uint32_t>(argon2_work_blocks(m_kib, lanes));
  in.memory = work.first(in.memory_blocks);
  in.passes = t;
  in.lanes = lanes;
  in.lane_length = in.memory_blocks / lanes;
  in.segment_length = in.lane_length / kSyncPoints;

  // H0 (section 3.2 step 1).
  uint8_t h0[kPrehashBytes + 8];
  {
    Blake2b h;
    (void)h.init(kPrehashBytes);
    update_le32(h, lanes);
    update_le32(h, out.size());
    update_le32(h, m_kib);
    update_le32(h, t);
    update_le32(h, kArgon2Version);
    update_le32(h, kTypeId);
    update_le32(h, password.size());
    h.update(password);
    update_le32(h, salt.size());
    h.update(salt);
    update_le32(h, secret.size());
    h.update(secret);
    update_le32(h, associated.size());
    h.update(associated);
    h.finish(std::span(h0, kPrehashBytes));
  }

  // The first two blocks of each lane (steps 3 and 4).
  uint8_t block_bytes[kArgon2BlockBytes];
  for (uint32_t l = 0; l < lanes; ++l) {
    for (uint32_t j = 0; j < 2; ++j) {
      store_le32(h0 + kPrehashBytes, j);
      store_le32(h0 + kPrehashBytes + 4, l);
      hash_long(block_bytes, h0);
      load_block(in.memory[size_t{l} * in.lane_length + j], block_bytes);
    }
  }

  for (uint32_t pass = 0; pass < t; ++pass) {
    for (uint32_t slice = 0; slice < kSyncPoints; ++slice) {
      for (uint32_t l = 0; l < lanes; ++l) fill_segment(in, pass, l, slice);
    }
  }

  // The final block C is the XOR of each lane's last block (steps 7 and 8).
  Argon2Block c = in.memory[in.lane_length - 1];
  for (uint32_t l = 1; l < lanes; ++l) {
    const Argon2Block& last = in.memory[size_t{l} * in.lane_length + in.lane_length - 1];
    for (size_t i = 0; i < kWords; ++i) c.v[i] ^= last.v[i];
  }
  store_block(block_bytes, c);
  hash_long(out, block_bytes);

  wipe_object(c);
  wipe_object(block_bytes);
  wipe_object(h0);
  ct::wipe(std::span(reinterpret_cast<uint8_t*>(in.memory.data()), in.memory.size_bytes()));
  return Argon2Status::ok;
}

}  // namespace quvo::crypto
