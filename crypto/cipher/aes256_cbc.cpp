/*
 * Runs CBC over whole blocks in two local helpers and wraps them in four entry points, two for
 * bare blocks and two with PKCS#7 padding. Each entry point settles the lengths before it expands
 * the key, and wipes the output when it refuses them. Padded encryption calls its helper twice,
 * for the whole blocks and then for a last block built on the stack. Padded decryption writes the
 * plaintext to the output first and judges the padding there, so that buffer holds unchecked data
 * until the verdict.
 */
#include "cipher/aes256_cbc.h"

#include <algorithm>
#include <cstring>

#include "ct/bytes.h"
#include "ct/ct.h"

namespace quvo::crypto {
namespace {

// Each block's input depends on the ciphertext before it, so blocks go through one at a time and
// the four-block pass cannot help. An input block is absorbed into `chain` before its output is
// written, which is why `out` may equal `in`.
void cbc_encrypt(const Aes256& aes, uint8_t* out, std::span<const uint8_t, kAesCbcIvBytes> iv,
                 const uint8_t* in, size_t n_blocks) {
  uint8_t chain[kAesBlockBytes];
  std::memcpy(chain, iv.data(), kAesBlockBytes);
  for (size_t i = 0; i < n_blocks; ++i) {
    for (size_t j = 0; j < kAesBlockBytes; ++j) chain[j] ^= in[16 * i + j];
    aes.encrypt_blocks(chain, chain, 1);
    std::memcpy(out + 16 * i, chain, kAesBlockBytes);
  }
  wipe_object(chain);
}

// Decrypts up to four blocks at a time; works in place because each group's ciphertext is kept
// before it is overwritten.
void cbc_decrypt(const Aes256& aes, uint8_t* out, std::span<const uint8_t, kAesCbcIvBytes> iv,
                 const uint8_t* in, size_t n_blocks) {
  uint8_t prev[kAesBlockBytes];
  std::memcpy(prev, iv.data(), kAesBlockBytes);
  uint8_t saved[kAesBlockBytes * kAesParallelBlocks];
  for (size_t i = 0; i < n_blocks; i += kAesParallelBlocks) {
    // Six blocks make a group of 4 and a group of 2, so `n` stays within the 1 to 4 that
    // decrypt_blocks accepts.
    const size_t n = std::min(kAesParallelBlocks, n_blocks - i);
    std::memcpy(saved, in + 16 * i, 16 * n);
    aes.decrypt_blocks(out + 16 * i, saved, n);
    for (size_t k = 0; k < n; ++k) {
      // The ciphertext comes from `saved`, not `in`, because an in-place call has already
      // overwritten `in` with this group's output.
      const uint8_t* x = k == 0 ? prev : saved + 16 * (k - 1);
      for (size_t j = 0; j < kAesBlockBytes; ++j) out[16 * (i + k) + j] ^= x[j];
    }
    // Must follow the XOR loop: block 0 of this group still needed the old `prev`.
    std::memcpy(prev, saved + 16 * (n - 1), kAesBlockBytes);
  }
  wipe_object(prev);
  wipe_object(saved);
}

}  // namespace

Status aes256_cbc_encrypt_blocks(std::span<uint8_t> out,
                                 std::span<const uint8_t, kAes256KeyBytes> key,
                                 std::span<const uint8_t, kAesCbcIvBytes> iv,
                                 std::span<const uint8_t> in) {
  // Empty input with empty output passes and returns ok, with zero blocks processed.
  if (in.size() % kAesBlockBytes != 0 || out.size() != in.size()) {
    ct::wipe(out);
    return Status::bad_length;
  }
  const Aes256 aes(key);
  cbc_encrypt(aes, out.data(), iv, in.data(), in.size() / kAesBlockBytes);
  return Status::ok;
}

Status aes256_cbc_decrypt_blocks(std::span<uint8_t> out,
                                 std::span<const uint8_t, kAes256KeyBytes> key,
                                 std::span<const uint8_t, kAesCbcIvBytes> iv,
                                 std::span<const uint8_t> in) {
  if (in.size() % kAesBlockBytes != 0 || out.size() != in.size()) {
    ct::wipe(out);
    return Status::bad_length;
  }
  const Aes256 aes(key);
  cbc_decrypt(aes, out.data(), iv, in.data(), in.size() / kAesBlockBytes);
  return Status::ok;
}

Status aes256_cbc_encrypt(std::span<uint8_t> out, std::span<const uint8_t, kAes256KeyBytes> key,
                          std::span<const uint8_t, kAesCbcIvBytes> iv,
                          std::span<const uint8_t> in) {
  if (out.size() != aes256_cbc_padded_size(in.size())) {
    ct::wipe(out);
    return Status::bad_length;
  }
  const Aes256 aes(key);
  const size_t whole = in.size() / kAesBlockBytes;
  cbc_encrypt(aes, out.data(), iv, in.data(), whole);
  // The last block: the remaining bytes, then the pad byte repeated.
  const size_t rest = in.size() - whole * kAesBlockBytes;
  uint8_t last[kAesBlockBytes];
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (rest != 0) std::memcpy(last, in.data() + whole * kAesBlockBytes, rest);
  // `rest` is 0 to 15, so the pad is 1 to 16 bytes. For 20 bytes of input, `rest` is 4 and twelve
  // bytes of value 12 follow; for 16 bytes, a full block of 16s is added.
  std::memset(last + rest, static_cast<int>(kAesBlockBytes - rest), kAesBlockBytes - rest);
  uint8_t chain[kAesCbcIvBytes];
  // Continues the chain from the last ciphertext block written above, or from the IV if the input
  // was shorter than one block.
  std::memcpy(chain, whole == 0 ? iv.data() : out.data() + (whole - 1) * kAesBlockBytes,
              kAesCbcIvBytes);
  cbc_encrypt(aes, out.data() + whole * kAesBlockBytes, std::span<const uint8_t, 16>(chain), last,
              1);
  wipe_object(last);
  return Status::ok;
}

Status aes256_cbc_decrypt(std::span<uint8_t> out, size_t* out_len,
                          std::span<const uint8_t, kAes256KeyBytes> key,
                          std::span<const uint8_t, kAesCbcIvBytes> iv,
                          std::span<const uint8_t> in) {
  *out_len = 0;
  if (in.empty() || in.size() % kAesBlockBytes != 0) {
    ct::wipe(out);
    return Status::bad_ciphertext;
  }
  if (out.size() < in.size()) {
    ct::wipe(out);
    return Status::bad_length;
  }
  const Aes256 aes(key);
  cbc_decrypt(aes, out.data(), iv, in.data(), in.size() / kAesBlockBytes);

  // Constant-time PKCS#7 check over the whole last block: the pad value p must be 1 to 16 and
  // the last p bytes must all equal p.
  const uint8_t* last = out.data() + in.size() - kAesBlockBytes;
  const uint32_t pad = last[kAesBlockBytes - 1];
  // The first term catches 0, the second 17 to 255.
  uint32_t bad = ct::is_zero(pad) | ~ct::lt(pad, kAesBlockBytes + 1);
  // Runs 16 times whatever `pad` is, so the timing does not show the pad length. With pad 5, `i`
  // from 0 to 4 selects bytes 15 down to 11.
  for (uint32_t i = 0; i < kAesBlockBytes; ++i) {
    const uint32_t in_pad = ct::lt(i, pad);  // byte 15 - i belongs to the padding
    bad |= in_pad & ~ct::eq(last[kAesBlockBytes - 1 - i], pad);
  }
  if (ct::declassify(bad) != 0) {  // the verdict is public
    ct::wipe(out);
    return Status::bad_ciphertext;
  }
  // A well-formed plaintext's length is public.
  *out_len = in.size() - ct::declassify(pad);
  // Clears the pad bytes: 32 bytes with pad 5 give length 27, and bytes 27 to 31 become zero.
  // Bytes of `out` beyond in.size() are left untouched.
  ct::wipe(out.subspan(*out_len, in.size() - *out_len));
  return Status::ok;
}

}  // namespace quvo::crypto
