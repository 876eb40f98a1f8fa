#include "curve/ed25519.h"

#include <algorithm>
#include <cstdint>

#include "ct/bytes.h"
#include "ct/ct.h"
#include "curve/edwards25519.h"
#include "curve/scalar25519.h"
#include "hash/sha512.h"

namespace quvo::crypto {
namespace {

using curve25519::kPointBytes;

// The y coordinates (bit 255 cleared) of the points of order dividing 8, including the
// non-canonical p and p + 1.
// clang-format off
constexpr uint8_t kSmallOrderY[][kPointBytes] = {
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
};
// clang-format on

// Variable time: inputs must be public.
bool has_small_order_vartime(std::span<const uint8_t, kPointBytes> s) {
  for (const auto& y : kSmallOrderY) {
    bool same = (s[31] & 0x7f) == y[31];
    for (size_t i = 0; i < kPointBytes - 1 && same; ++i) same = s[i] == y[i];
    if (same) return true;
  }
  return false;
}

#if defined(__wasm__) || defined(QUVO_ED25519_KEY_CACHE)
// The WebAssembly build keeps tables for the last few verifying keys that came back: the same
// senders sign message after message, and a product with the tables takes a quarter of the
// doublings (in V8 the 64-bit products make each doubling about four times the native cost).
// Making tables costs about one plain verification, so a key gets them only when it is seen
// again among the last kSeenKeys keys without tables; until then it takes the plain product.
constexpr size_t kCachedKeys = 16;
constexpr size_t kSeenKeys = 16;

struct CachedKey {
  uint8_t key[kPointBytes];
  curve25519::GeSplitTables minus_a;  // for -A
  uint64_t used = 0;                  // 0: empty
};

struct KeyCache {
  CachedKey keys[kCachedKeys];
  uint8_t seen[kSeenKeys][kPointBytes] = {};
  size_t next_seen = 0;
  uint64_t clock = 0;
};

// One cache per thread; the WebAssembly module has one thread (and no thread-local storage).
#if defined(__wasm__)
KeyCache t_key_cache;
#else
thread_local KeyCache t_key_cache;
#endif

bool same_key(const uint8_t a[kPointBytes], std::span<const uint8_t, kPointBytes> b) {
  for (size_t i = 0; i < kPointBytes; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// cached_tables returns the tables of -A, made now if the key came back, or nullptr for a key
// without tables (seen for the first time lately, or no point).
// Variable time: inputs must be public.
const curve25519::GeSplitTables* cached_tables(std::span<const uint8_t, kPointBytes> public_key) {
  KeyCache& cache = t_key_cache;
  CachedKey* oldest = &cache.keys[0];
  for (CachedKey& k : cache.keys) {
    if (k.used != 0 && same_key(k.key, public_key)) {
      k.used = ++cache.clock;
      return &k.minus_a;
    }
    if (k.used < oldest->used) oldest = &k;
  }
  bool seen = false;
  for (const auto& key : cache.seen) seen = seen || same_key(key, public_key);
  if (!seen) {
    std::copy(public_key.begin(), public_key.end(), cache.seen[cache.next_seen]);
    cache.next_seen = (cache.next_seen + 1) % kSeenKeys;
    return nullptr;
  }
  curve25519::GeP3 a;
  if (!curve25519::ge_frombytes_vartime(a, public_key)) return nullptr;
  curve25519::ge_p3_neg(a, a);
  curve25519::ge_split_tables(oldest->minus_a, a);
  std::copy(public_key.begin(), public_key.end(), oldest->key);
  oldest->used = ++cache.clock;
  return &oldest->minus_a;
}
#endif

}  // namespace

Ed25519KeyPair::Ed25519KeyPair(std::span<const uint8_t, kEd25519SeedBytes> seed) {
  uint8_t h[kSha512DigestBytes];
  for (size_t i = 0; i < seed_.size(); ++i) seed_[i] = seed[i];
  sha512(h, seed_);
  for (size_t i = 0; i < 32; ++i) {
    scalar_[i] = h[i];
    prefix_[i] = h[32 + i];
  }
  scalar_[0] &= 248;
  scalar_[31] &= 127;
  scalar_[31] |= 64;
  curve25519::GeP3 a;
  curve25519::ge_scalarmult_base(a, scalar_);
  curve25519::ge_p3_tobytes(public_key_, a);
  // The public key is public by definition.
  ct::declassify(public_key_);
  wipe_object(h);
  wipe_object(a);
}

Ed25519KeyPair::~Ed25519KeyPair() {
  wipe_object(seed_);
  wipe_object(scalar_);
  wipe_object(prefix_);
}

void Ed25519KeyPair::sign(std::span<uint8_t, kEd25519SignatureBytes> out,
                          std::span<const uint8_t> message) const {
  uint8_t h[kSha512DigestBytes];
  uint8_t r[32], k[32], rr[kPointBytes];
  Sha512 hs;
  hs.update(prefix_);
  hs.update(message);
  hs.finish(h);
  curve25519::sc_reduce(r, h);

  curve25519::GeP3 rp;
  curve25519::ge_scalarmult_base(rp, r);
  curve25519::ge_p3_tobytes(rr, rp);

  // `message` may alias `out`, so R goes out only after the last read of the message.
  hs.update(rr);
  hs.update(public_key_);
  hs.update(message);
  hs.finish(h);
  curve25519::sc_reduce(k, h);
  for (size_t i = 0; i < kPointBytes; ++i) out[i] = rr[i];
  curve25519::sc_muladd(out.subspan<32, 32>(), k, scalar_, r);
  wipe_object(h);
  wipe_object(r);
  wipe_object(k);
  wipe_object(rr);
  wipe_object(rp);
}

bool ed25519_verify_vartime(std::span<const uint8_t, kEd25519PublicKeyBytes> public_key,
                            std::span<const uint8_t> message,
                            std::span<const uint8_t, kEd25519SignatureBytes> signature) {
  const auto r = signature.first<32>();
  const auto s = signature.last<32>();
  if (!curve25519::sc_is_canonical_vartime(s)) return false;
  if (has_small_order_vartime(r) || has_small_order_vartime(public_key)) return false;
#if defined(__wasm__) || defined(QUVO_ED25519_KEY_CACHE)
  const curve25519::GeSplitTables* minus_a = cached_tables(public_key);
#else
  constexpr const void* minus_a = nullptr;
#endif
  curve25519::GeP3 a;
  if (minus_a == nullptr) {
    if (!curve25519::ge_frombytes_vartime(a, public_key)) return false;
    curve25519::ge_p3_neg(a, a);
  }

  uint8_t h[kSha512DigestBytes], k[32];
  Sha512 hs;
  hs.update(r);
  hs.update(public_key);
  hs.update(message);
  hs.finish(h);
  curve25519::sc_reduce(k, h);

  // R' = S·B - k·A must encode to R; R itself is never decoded, so a non-canonical R fails here.
  curve25519::GeP2 check;
#if defined(__wasm__) || defined(QUVO_ED25519_KEY_CACHE)
  if (minus_a != nullptr) {
    curve25519::ge_double_scalarmult_split_vartime(check, k, *minus_a, s);
  } else {
    curve25519::ge_double_scalarmult_vartime(check, k, a, s);
  }
#else
  curve25519::ge_double_scalarmult_vartime(check, k, a, s);
#endif
  uint8_t rcheck[kPointBytes];
  curve25519::ge_p2_tobytes(rcheck, check);
  bool same = true;
  for (size_t i = 0; i < kPointBytes; ++i) same = same && rcheck[i] == r[i];
  return same;
}

}  // namespace quvo::crypto
