// BLAKE2b as RFC 7693 section 3 describes it.
#include "hash/blake2b.h"

#include <algorithm>
#include <cstring>

#include "ct/bytes.h"

namespace quvo::crypto {
namespace {

constexpr std::array<uint64_t, 8> kIv = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                                         0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                                         0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};

constexpr uint8_t kSigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
};

// One G on words a, b, c, d of `v` with message words x, y.
#define QUVO_BLAKE2B_G(a, b, c, d, x, y) \
  do {                                   \
    v[a] = v[a] + v[b] + (x);            \
    v[d] = rotr64(v[d] ^ v[a], 32);      \
    v[c] = v[c] + v[d];                  \
    v[b] = rotr64(v[b] ^ v[c], 24);      \
    v[a] = v[a] + v[b] + (y);            \
    v[d] = rotr64(v[d] ^ v[a], 16);      \
    v[c] = v[c] + v[d];                  \
    v[b] = rotr64(v[b] ^ v[c], 63);      \
  } while (0)

// One round with its message schedule fixed at compile time, so that every index is a constant
// and the sixteen words stay in registers (a loop over kSigma indexed the message through memory
// and ran about 1.4x as long).
#define QUVO_BLAKE2B_ROUND(r)                                         \
  do {                                                                \
    QUVO_BLAKE2B_G(0, 4, 8, 12, m[kSigma[r][0]], m[kSigma[r][1]]);    \
    QUVO_BLAKE2B_G(1, 5, 9, 13, m[kSigma[r][2]], m[kSigma[r][3]]);    \
    QUVO_BLAKE2B_G(2, 6, 10, 14, m[kSigma[r][4]], m[kSigma[r][5]]);   \
    QUVO_BLAKE2B_G(3, 7, 11, 15, m[kSigma[r][6]], m[kSigma[r][7]]);   \
    QUVO_BLAKE2B_G(0, 5, 10, 15, m[kSigma[r][8]], m[kSigma[r][9]]);   \
    QUVO_BLAKE2B_G(1, 6, 11, 12, m[kSigma[r][10]], m[kSigma[r][11]]); \
    QUVO_BLAKE2B_G(2, 7, 8, 13, m[kSigma[r][12]], m[kSigma[r][13]]);  \
    QUVO_BLAKE2B_G(3, 4, 9, 14, m[kSigma[r][14]], m[kSigma[r][15]]);  \
  } while (0)

// compress_scalar runs the compression function over `blocks` consecutive blocks at `in`,
// adding `step` bytes to the 128-bit counter `t` before each; `last` marks the final block.
[[gnu::always_inline]] inline void compress_scalar(uint64_t* h, uint64_t* t, const uint8_t* in,
                                                   size_t blocks, size_t step, bool last) {
  uint64_t m[16];
  uint64_t v[16];
  for (; blocks > 0; --blocks, in += kBlake2bBlockBytes) {
    t[0] += step;
    t[1] += (t[0] < step);
    for (int i = 0; i < 16; ++i) m[i] = load_le64(in + 8 * i);
    for (int i = 0; i < 8; ++i) {
      v[i] = h[i];
      v[i + 8] = kIv[i];
    }
    v[12] ^= t[0];
    v[13] ^= t[1];
    if (last && blocks == 1) v[14] = ~v[14];
    QUVO_BLAKE2B_ROUND(0);
    QUVO_BLAKE2B_ROUND(1);
    QUVO_BLAKE2B_ROUND(2);
    QUVO_BLAKE2B_ROUND(3);
    QUVO_BLAKE2B_ROUND(4);
    QUVO_BLAKE2B_ROUND(5);
    QUVO_BLAKE2B_ROUND(6);
    QUVO_BLAKE2B_ROUND(7);
    QUVO_BLAKE2B_ROUND(8);
    QUVO_BLAKE2B_ROUND(9);
    QUVO_BLAKE2B_ROUND(10);
    QUVO_BLAKE2B_ROUND(11);
    for (int i = 0; i < 8; ++i) h[i] ^= v[i] ^ v[i + 8];
  }
  wipe_object(m);
  wipe_object(v);
}

#undef QUVO_BLAKE2B_ROUND
#undef QUVO_BLAKE2B_G

void compress_portable(uint64_t* h, uint64_t* t, const uint8_t* in, size_t blocks, size_t step,
                       bool last) {
  compress_scalar(h, t, in, blocks, step, last);
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same code built for BMI2, whose three-operand rotate (rorx) spares the copies a
// two-operand one needs; chosen at run time where the processor has it. It took about 0.83 ms
// per MiB against 0.86-0.93 ms for the portable build. An AVX2 compression with one row of the
// state per register took about 1.55 ms here: the single chain of dependent vector steps is
// slower than four scalar chains side by side.
[[gnu::target("bmi2")]] void compress_bmi2(uint64_t* h, uint64_t* t, const uint8_t* in,
                                           size_t blocks, size_t step, bool last) {
  compress_scalar(h, t, in, blocks, step, last);
}

bool has_bmi2() {
  static const bool yes = __builtin_cpu_supports("bmi2");
  return yes;
}
#endif  // __x86_64__

bool g_portable = false;

void compress(uint64_t* h, uint64_t* t, const uint8_t* in, size_t blocks, size_t step, bool last) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (!g_portable && has_bmi2()) return compress_bmi2(h, t, in, blocks, step, last);
#endif
  compress_portable(h, t, in, blocks, step, last);
}

}  // namespace

Blake2b::~Blake2b() {
  wipe_object(h_);
  wipe_object(buf_);
}

Status Blake2b::init(size_t digest_len, std::span<const uint8_t> key) {
  if (digest_len == 0 || digest_len > kBlake2bMaxDigestBytes || key.size() > kBlake2bMaxKeyBytes) {
    return Status::bad_length;
  }
  h_ = kIv;
  h_[0] ^= 0x01010000u ^ (uint64_t{key.size()} << 8) ^ digest_len;
  buf_.fill(0);
  buf_len_ = 0;
  t_ = {0, 0};
  digest_len_ = digest_len;
  if (!key.empty()) {
    std::memcpy(buf_.data(), key.data(), key.size());
    buf_len_ = kBlake2bBlockBytes;  // the padded key block, compressed once more data arrives
  }
  return Status::ok;
}

void Blake2b::update(std::span<const uint8_t> in) {
  const uint8_t* p = in.data();
  size_t n = in.size();
  // The last block must be compressed with the final flag, so a full buffer waits for more data.
  while (n > 0) {
    if (buf_len_ == kBlake2bBlockBytes) {
      compress(h_.data(), t_.data(), buf_.data(), 1, kBlake2bBlockBytes, false);
      buf_len_ = 0;
    }
    if (buf_len_ == 0 && n > kBlake2bBlockBytes) {
      const size_t blocks = (n - 1) / kBlake2bBlockBytes;
      compress(h_.data(), t_.data(), p, blocks, kBlake2bBlockBytes, false);
      p += blocks * kBlake2bBlockBytes;
      n -= blocks * kBlake2bBlockBytes;
      continue;
    }
    const size_t take = std::min(n, kBlake2bBlockBytes - buf_len_);
    std::memcpy(buf_.data() + buf_len_, p, take);
    buf_len_ += take;
    p += take;
    n -= take;
  }
}

void Blake2b::finish(std::span<uint8_t> out) {
  std::memset(buf_.data() + buf_len_, 0, kBlake2bBlockBytes - buf_len_);
  compress(h_.data(), t_.data(), buf_.data(), 1, buf_len_, true);
  uint8_t full[kBlake2bMaxDigestBytes];
  for (int i = 0; i < 8; ++i) store_le64(full + 8 * i, h_[i]);
  std::memcpy(out.data(), full, std::min(out.size(), digest_len_));
  wipe_object(full);
  wipe_object(h_);
  wipe_object(buf_);
  buf_len_ = 0;
}

bool blake2b_set_portable(bool on) {
  const bool was = g_portable;
  g_portable = on;
  return was;
}

Status blake2b(std::span<uint8_t> out, std::span<const uint8_t> in, std::span<const uint8_t> key) {
  Blake2b b;
  if (b.init(out.size(), key) != Status::ok) {
    ct::wipe(out);
    return Status::bad_length;
  }
  b.update(in);
  b.finish(out);
  return Status::ok;
}

}  // namespace quvo::crypto
