// AES-256-CBC decryption and its padding check against OpenSSL: the input is key (32 bytes),
// IV (16 bytes) and ciphertext. Both must accept and refuse the same ciphertexts and give the
// same plaintext; an accepted plaintext must encrypt back to the ciphertext.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <openssl/evp.h>

#include "cipher/aes256_cbc.h"

namespace {

using quvo::crypto::kAes256KeyBytes;
using quvo::crypto::kAesBlockBytes;
using quvo::crypto::kAesCbcIvBytes;
using quvo::crypto::Status;

bool openssl_decrypt(const uint8_t* key, const uint8_t* iv, const uint8_t* in, size_t n,
                     std::vector<uint8_t>& out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  out.assign(n + kAesBlockBytes, 0);
  int len = 0, tail = 0;
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv) == 1;
  ok = ok && EVP_DecryptUpdate(ctx, out.data(), &len, in, static_cast<int>(n)) == 1;
  ok = ok && EVP_DecryptFinal_ex(ctx, out.data() + len, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  out.resize(ok ? static_cast<size_t>(len + tail) : 0);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kAes256KeyBytes + kAesCbcIvBytes) return 0;
  const std::span<const uint8_t, kAes256KeyBytes> key(data, kAes256KeyBytes);
  const std::span<const uint8_t, kAesCbcIvBytes> iv(data + kAes256KeyBytes, kAesCbcIvBytes);
  const std::span<const uint8_t> in(data + kAes256KeyBytes + kAesCbcIvBytes,
                                    size - kAes256KeyBytes - kAesCbcIvBytes);

  std::vector<uint8_t> ours(in.size());
  size_t ours_len = 0;
  const Status s = quvo::crypto::aes256_cbc_decrypt(ours, &ours_len, key, iv, in);
  if (s == Status::ok) {
    ours.resize(ours_len);
  } else if (s != Status::bad_ciphertext || ours_len != 0) {
    std::abort();
  }

  // OpenSSL accepts an empty input as an empty plaintext with no padding; we refuse it.
  if (!in.empty() && in.size() % kAesBlockBytes == 0) {
    std::vector<uint8_t> theirs;
    const bool ok = openssl_decrypt(key.data(), iv.data(), in.data(), in.size(), theirs);
    if (ok != (s == Status::ok)) std::abort();
    if (ok && theirs != ours) std::abort();
  } else if (s == Status::ok) {
    std::abort();
  }

  if (s == Status::ok) {
    std::vector<uint8_t> again(quvo::crypto::aes256_cbc_padded_size(ours.size()));
    if (quvo::crypto::aes256_cbc_encrypt(again, key, iv, ours) != Status::ok) std::abort();
    if (again.size() != in.size() || std::memcmp(again.data(), in.data(), in.size()) != 0) {
      std::abort();
    }
  }
  return 0;
}
