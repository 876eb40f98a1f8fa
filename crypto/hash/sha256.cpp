// SHA-256 as FIPS 180-4 section 6.2 describes it. Message lengths are public; nothing branches on
// message content.
#include "hash/sha256.h"

#include <algorithm>
#include <cstring>

#include "ct/bytes.h"

namespace quvo::crypto {
namespace {

// Hashes a byte stream in 64-byte blocks. update() counts the bytes, hands whole blocks to
// compress() and keeps the remainder in buf_; finish() adds the padding and the bit count;
// sha256() runs both on one span. Between calls buf_len_ stays below 64, which is what lets
// finish() store its padding byte without a bounds check. compress() folds one block into the
// eight chaining words of h_, and reset() restores the state that the constructor leaves.
constexpr std::array<uint32_t, 64> kK = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr std::array<uint32_t, 8> kInit = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                           0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

inline uint32_t big_sigma0(uint32_t x) { return rotr32(x, 2) ^ rotr32(x, 13) ^ rotr32(x, 22); }
inline uint32_t big_sigma1(uint32_t x) { return rotr32(x, 6) ^ rotr32(x, 11) ^ rotr32(x, 25); }
inline uint32_t small_sigma0(uint32_t x) { return rotr32(x, 7) ^ rotr32(x, 18) ^ (x >> 3); }
inline uint32_t small_sigma1(uint32_t x) { return rotr32(x, 17) ^ rotr32(x, 19) ^ (x >> 10); }

// One round, with the working variables renamed instead of moved. From round 16 on, the
// schedule word replaces the one sixteen rounds back, so w is a ring of sixteen words that the
// compiler keeps out of memory.
#define QUVO_SHA256_ROUND(a, b, c, d, e, f, g, h, i)                                              \
  do {                                                                                            \
    if constexpr ((i) >= 16) {                                                                    \
      w[(i)&15] +=                                                                                \
          small_sigma0(w[((i) + 1) & 15]) + w[((i) + 9) & 15] + small_sigma1(w[((i) + 14) & 15]); \
    }                                                                                             \
    const uint32_t t1 = h + big_sigma1(e) + (g ^ (e & (f ^ g))) + kK[i] + w[(i)&15];              \
    d += t1;                                                                                      \
    h = t1 + big_sigma0(a) + ((a & b) | (c & (a | b)));                                           \
  } while (0)

// Each round writes its new values into the names passed as d and h, so the next call shifts the
// argument list by one place. After eight calls the names line up again and the macro can be
// repeated. The index must be a constant expression, since the round tests it with if constexpr.
#define QUVO_SHA256_ROUNDS_8(i)                        \
  QUVO_SHA256_ROUND(a, b, c, d, e, f, g, hh, (i) + 0); \
  QUVO_SHA256_ROUND(hh, a, b, c, d, e, f, g, (i) + 1); \
  QUVO_SHA256_ROUND(g, hh, a, b, c, d, e, f, (i) + 2); \
  QUVO_SHA256_ROUND(f, g, hh, a, b, c, d, e, (i) + 3); \
  QUVO_SHA256_ROUND(e, f, g, hh, a, b, c, d, (i) + 4); \
  QUVO_SHA256_ROUND(d, e, f, g, hh, a, b, c, (i) + 5); \
  QUVO_SHA256_ROUND(c, d, e, f, g, hh, a, b, (i) + 6); \
  QUVO_SHA256_ROUND(b, c, d, e, f, g, hh, a, (i) + 7)

void compress(std::array<uint32_t, 8>& h, const uint8_t* block) {
  uint32_t w[16];
  for (int i = 0; i < 16; ++i) w[i] = load_be32(block + 4 * i);
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
  QUVO_SHA256_ROUNDS_8(0);
  QUVO_SHA256_ROUNDS_8(8);
  QUVO_SHA256_ROUNDS_8(16);
  QUVO_SHA256_ROUNDS_8(24);
  QUVO_SHA256_ROUNDS_8(32);
  QUVO_SHA256_ROUNDS_8(40);
  QUVO_SHA256_ROUNDS_8(48);
  QUVO_SHA256_ROUNDS_8(56);
  // The old chaining value is added in rather than replaced. Without it the rounds could be run
  // backwards from the output.
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
  h[5] += f;
  h[6] += g;
  h[7] += hh;
  // The ring now holds the last sixteen schedule words, from which the whole message block could
  // be computed back.
  wipe_object(w);
}

#undef QUVO_SHA256_ROUNDS_8
#undef QUVO_SHA256_ROUND

}  // namespace

Sha256::Sha256() { reset(); }

Sha256::~Sha256() {
  wipe_object(h_);
  wipe_object(buf_);
}

void Sha256::reset() {
  h_ = kInit;
  buf_.fill(0);
  buf_len_ = 0;
  total_ = 0;
}

void Sha256::update(std::span<const uint8_t> in) {
  if (in.empty()) return;  // an empty span may have a null data pointer
  const uint8_t* p = in.data();
  size_t n = in.size();
  total_ += n;
  // A partial block is topped up first, because blocks must be compressed in stream order. With 60
  // bytes held and 10 arriving, take is 4, the full block is compressed and the other 6 bytes end
  // up at the start of buf_.
  if (buf_len_ > 0) {
    const size_t take = std::min(n, kSha256BlockBytes - buf_len_);
    std::memcpy(buf_.data() + buf_len_, p, take);
    buf_len_ += take;
    p += take;
    n -= take;
    // Here n is 0. Falling through would set buf_len_ to 0 and lose the bytes just stored.
    if (buf_len_ < kSha256BlockBytes) return;
    compress(h_, buf_.data());
    buf_len_ = 0;
  }
  // Whole blocks are read straight from the caller's memory, without a copy through buf_.
  for (; n >= kSha256BlockBytes; p += kSha256BlockBytes, n -= kSha256BlockBytes) compress(h_, p);
  if (n > 0) std::memcpy(buf_.data(), p, n);
  buf_len_ = n;
}

void Sha256::finish(std::span<uint8_t, kSha256DigestBytes> out) {
  const uint64_t bits = total_ * 8;
  buf_[buf_len_++] = 0x80;
  // The bit count needs the last 8 bytes of a block. After 55 buffered bytes the marker makes 56
  // and one block is enough; after 56 it makes 57, so this block is filled with zeros and the
  // count goes into a second one.
  if (buf_len_ > kSha256BlockBytes - 8) {
    std::memset(buf_.data() + buf_len_, 0, kSha256BlockBytes - buf_len_);
    compress(h_, buf_.data());
    buf_len_ = 0;
  }
  std::memset(buf_.data() + buf_len_, 0, kSha256BlockBytes - 8 - buf_len_);
  store_be64(buf_.data() + kSha256BlockBytes - 8, bits);
  compress(h_, buf_.data());
  for (size_t i = 0; i < 8; ++i) store_be32(out.data() + 4 * i, h_[i]);
  wipe_object(buf_);
  reset();
}

// The input is read in full before the digest is written, so the two spans may overlap.
void sha256(std::span<uint8_t, kSha256DigestBytes> out, std::span<const uint8_t> in) {
  Sha256 s;
  s.update(in);
  s.finish(out);
}

}  // namespace quvo::crypto
