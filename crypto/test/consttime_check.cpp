// Constant-time check for the hash, cipher and KDF primitives, run under valgrind memcheck.
// Secret inputs are marked undefined (ct::mark_secret, QUVO_CONSTTIME_CHECK build), so memcheck
// reports every branch or memory index that depends on them. Results are declassified before
// they are looked at. The program also fails on wrong results, so a broken build cannot pass.
#include <array>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "cipher/aes256_cbc.h"
#include "ct/ct.h"
#include "hash/blake2b.h"
#include "hash/hmac_sha256.h"
#include "hash/sha256.h"
#include "hash/sha512.h"
#include "kdf/argon2id.h"
#include "kdf/hkdf_sha256.h"

#if !defined(QUVO_CONSTTIME_CHECK)
#error "build with QUVO_CONSTTIME_CHECK so that secrets are marked for memcheck"
#endif

namespace quvo::crypto {
namespace {

using Bytes = std::vector<uint8_t>;
int failures = 0;

void expect(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "consttime_check: %s failed\n", what);
    ++failures;
  }
}

Bytes filled(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + 37 * i);
  return b;
}

void check_aes_cbc() {
  Bytes key = filled(kAes256KeyBytes, 1);
  const Bytes iv = filled(kAesCbcIvBytes, 2);
  for (size_t len : {0, 1, 15, 16, 17, 100}) {
    Bytes plain = filled(len, 3);
    ct::mark_secret(key);
    ct::mark_secret(plain);
    Bytes cipher(aes256_cbc_padded_size(len));
    const std::span<const uint8_t, kAes256KeyBytes> k(key);
    const std::span<const uint8_t, kAesCbcIvBytes> v(iv);
    expect(aes256_cbc_encrypt(cipher, k, v, plain) == Status::ok, "aes256_cbc_encrypt");
    ct::declassify(cipher);  // a ciphertext is public
    Bytes back(cipher.size());
    size_t back_len = 0;
    expect(aes256_cbc_decrypt(back, &back_len, k, v, cipher) == Status::ok, "aes256_cbc_decrypt");
    expect(back_len == len, "decrypted length");
    // A ciphertext with bad padding must be refused without leaking where the padding broke.
    cipher.back() ^= 1;
    expect(aes256_cbc_decrypt(back, &back_len, k, v, cipher) == Status::bad_ciphertext,
           "bad padding refused");
    ct::declassify(plain);
    ct::declassify(key);
  }
}

void check_hashes() {
  for (size_t len : {0, 3, 64, 127, 128, 129, 1000}) {
    Bytes msg = filled(len, 4);
    Bytes key = filled(40, 5);
    ct::mark_secret(msg);
    ct::mark_secret(key);
    std::array<uint8_t, kSha256DigestBytes> d256;
    sha256(d256, msg);
    std::array<uint8_t, kSha512DigestBytes> d512;
    sha512(d512, msg);
    std::array<uint8_t, kHmacSha256Bytes> tag;
    hmac_sha256(tag, key, msg);
    Bytes b2(64);
    expect(blake2b(b2, msg, key) == Status::ok, "blake2b");
    Bytes okm(80);
    expect(hkdf_sha256(okm, key, msg, filled(10, 6)) == Status::ok, "hkdf_sha256");
    ct::declassify(msg);
    ct::declassify(key);
  }
}

void check_compare() {
  Bytes a = filled(32, 7), b = filled(32, 7);
  ct::mark_secret(a);
  ct::mark_secret(b);
  expect(ct::declassify(ct::neq(a, b)) == 0, "neq of equal ranges");
  b[31] ^= 0x80;
  expect(ct::declassify(ct::neq(a, b)) != 0, "neq of different ranges");
  const uint32_t x = ct::declassify(ct::select(ct::eq(a[0], b[0]), 1, 2));
  expect(x == 1, "select");
  const uint32_t l = ct::declassify(ct::lt(a[0], b[31]));
  const uint32_t a0 = ct::declassify(a[0]), b31 = ct::declassify(b[31]);  // only to check
  expect(l == (a0 < b31 ? 0xffffffffu : 0u), "lt");
  ct::wipe(a);
}

void check_argon2id() {
  // Argon2id indexes memory by data in its second half on purpose; the first half pass and the
  // hashing around it must not depend on the password.
  Bytes password = filled(20, 8);
  const Bytes salt = filled(16, 9);
  ct::mark_secret(password);
  for (uint64_t lanes : {1, 2, 4}) {
    Bytes out(32);
    expect(argon2id(out, password, salt, 8 * lanes * 2, 2, lanes) == Argon2Status::ok, "argon2id");
  }
  ct::declassify(password);
}

}  // namespace
}  // namespace quvo::crypto

int main() {
  quvo::crypto::check_aes_cbc();
  quvo::crypto::check_hashes();
  quvo::crypto::check_compare();
  quvo::crypto::check_argon2id();
  if (quvo::crypto::failures != 0) return 1;
  std::puts("consttime_check: ok");
  return 0;
}
