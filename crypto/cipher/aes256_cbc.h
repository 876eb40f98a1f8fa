// AES-256 in CBC mode (SP 800-38A), with PKCS#7 padding for whole messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "cipher/aes256.h"
#include "status.h"

namespace quvo::crypto {

inline constexpr size_t kAesCbcIvBytes = 16;

// aes256_cbc_padded_size is the ciphertext length for `plaintext_len` bytes: PKCS#7 always adds
// 1 to 16 bytes.
inline constexpr size_t aes256_cbc_padded_size(size_t plaintext_len) {
  return (plaintext_len / kAesBlockBytes + 1) * kAesBlockBytes;
}

// aes256_cbc_encrypt pads `in` with PKCS#7 and encrypts it into `out`, which must be exactly
// aes256_cbc_padded_size(in.size()) bytes long and may not overlap `in`. Returns
// Status::bad_length, with `out` zeroed, otherwise.
[[nodiscard]] Status aes256_cbc_encrypt(std::span<uint8_t> out,
                                        std::span<const uint8_t, kAes256KeyBytes> key,
                                        std::span<const uint8_t, kAesCbcIvBytes> iv,
                                        std::span<const uint8_t> in);

// aes256_cbc_decrypt decrypts `in` into `out` (at least in.size() bytes, not overlapping `in`),
// checks the PKCS#7 padding in constant time and sets `*out_len` to the plaintext length.
// Returns Status::bad_ciphertext when `in` is empty or not whole blocks, or the padding is wrong,
// and Status::bad_length when `out` is too short; on failure `out` is zeroed and `*out_len` is 0.
[[nodiscard]] Status aes256_cbc_decrypt(std::span<uint8_t> out, size_t* out_len,
                                        std::span<const uint8_t, kAes256KeyBytes> key,
                                        std::span<const uint8_t, kAesCbcIvBytes> iv,
                                        std::span<const uint8_t> in);

// aes256_cbc_encrypt_blocks and aes256_cbc_decrypt_blocks are CBC without padding: `in` must be
// whole blocks and `out` exactly as long (it may be the same memory). Returns Status::bad_length,
// with `out` zeroed, otherwise.
[[nodiscard]] Status aes256_cbc_encrypt_blocks(std::span<uint8_t> out,
                                               std::span<const uint8_t, kAes256KeyBytes> key,
                                               std::span<const uint8_t, kAesCbcIvBytes> iv,
                                               std::span<const uint8_t> in);
[[nodiscard]] Status aes256_cbc_decrypt_blocks(std::span<uint8_t> out,
                                               std::span<const uint8_t, kAes256KeyBytes> key,
                                               std::span<const uint8_t, kAesCbcIvBytes> iv,
                                               std::span<const uint8_t> in);

}  // namespace quvo::crypto
