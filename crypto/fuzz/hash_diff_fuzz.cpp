// SHA-256, SHA-512, HMAC-SHA-256 and BLAKE2b against libsodium. The first byte chooses the key
// length (BLAKE2b and HMAC), the second the BLAKE2b digest length and the third where the
// message is cut for the incremental interfaces; the rest is key, then message.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sodium.h>

#include "hash/blake2b.h"
#include "hash/hmac_sha256.h"
#include "hash/sha256.h"
#include "hash/sha512.h"

namespace {

using namespace quvo::crypto;

// Aborting turns a mismatch into a crash, which the fuzzer reports together with its input; unlike
// assert, it stays active when NDEBUG is defined.
void check(bool ok) {
  if (!ok) std::abort();
}

bool same(const uint8_t* a, const uint8_t* b, size_t n) { return std::memcmp(a, b, n) == 0; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return sodium_init() < 0 ? 1 : 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const size_t rest = size - 3;
  // The modulus allows every length from 0 to the maximum, and the minimum keeps the key inside
  // the input. With a maximum of 64, a first byte of 70 gives 70 % 65 = 5, or 2 if only two bytes
  // follow the header.
  const size_t key_len = std::min<size_t>(data[0] % (kBlake2bMaxKeyBytes + 1), rest);
  // A digest has at least one byte, so the range starts at 1.
  const size_t out_len = 1 + data[1] % kBlake2bMaxDigestBytes;
  const uint8_t* key = data + 3;
  const std::span<const uint8_t> k(key, key_len);
  const std::span<const uint8_t> msg(key + key_len, rest - key_len);
  // The cut may fall at either end of the message, so empty updates are covered too.
  const size_t cut = msg.empty() ? 0 : data[2] % (msg.size() + 1);

  uint8_t want[64], got[64];

  crypto_hash_sha256(want, msg.data(), msg.size());
  Sha256 s256;
  // Our side takes the message in two pieces and libsodium in one, so an error in buffering
  // partial blocks shows up as a different digest.
  s256.update(msg.first(cut));
  s256.update(msg.subspan(cut));
  s256.finish(std::span<uint8_t, kSha256DigestBytes>(got, kSha256DigestBytes));
  check(same(want, got, kSha256DigestBytes));

  crypto_hash_sha512(want, msg.data(), msg.size());
  Sha512 s512;
  s512.update(msg.first(cut));
  s512.update(msg.subspan(cut));
  s512.finish(std::span<uint8_t, kSha512DigestBytes>(got, kSha512DigestBytes));
  check(same(want, got, kSha512DigestBytes));

  // The multi-part interface is used because libsodium's one-shot HMAC takes only a fixed-size
  // key.
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key, key_len);
  crypto_auth_hmacsha256_update(&st, msg.data(), msg.size());
  crypto_auth_hmacsha256_final(&st, want);
  HmacSha256 h(k);
  h.update(msg.first(cut));
  h.update(msg.subspan(cut));
  h.finish(std::span<uint8_t, kHmacSha256Bytes>(got, kHmacSha256Bytes));
  check(same(want, got, kHmacSha256Bytes));

  check(crypto_generichash_blake2b(want, out_len, msg.data(), msg.size(), key_len ? key : nullptr,
                                   key_len) == 0);
  Blake2b b;
  check(b.init(out_len, k) == Status::ok);
  b.update(msg.first(cut));
  b.update(msg.subspan(cut));
  b.finish(std::span<uint8_t>(got, out_len));
  check(same(want, got, out_len));
  // The vector has exactly out_len bytes because the one-shot call gets no separate digest length.
  std::vector<uint8_t> one(out_len);
  check(blake2b(one, msg, k) == Status::ok);
  check(same(want, one.data(), out_len));
  return 0;
}
