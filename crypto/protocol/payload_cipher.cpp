/*
 * Derives three keys from one message secret and uses them to encrypt, authenticate and check
 * payloads. The MAC is taken over bytes that already hold the ciphertext, so encrypt_payload has
 * to run before write_mac. check_mac_and_decrypt recomputes the MAC through write_mac, which keeps
 * the truncation the same on both sides.
 */
#include "protocol/payload_cipher.h"

#include <algorithm>

#include "ct/ct.h"
#include "kdf/hkdf_sha256.h"

namespace quvo::crypto {

PayloadKeys derive_payload_keys(std::span<const uint8_t> secret, std::string_view info) {
  SecretArray<kAes256KeyBytes + kHmacSha256Bytes + kAesCbcIvBytes> okm;
  const auto info_bytes =
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(info.data()), info.size());
  (void)hkdf_sha256(okm.span(), {}, secret, info_bytes);  // 80 bytes cannot fail
  PayloadKeys k;
  // The order of the slices is part of the format: bytes 0 to 31 are the AES key, 32 to 63 the
  // HMAC key and 64 to 79 the IV.
  std::copy_n(okm.data(), kAes256KeyBytes, k.aes.data());
  std::copy_n(okm.data() + kAes256KeyBytes, kHmacSha256Bytes, k.mac.data());
  std::copy_n(okm.data() + kAes256KeyBytes + kHmacSha256Bytes, kAesCbcIvBytes, k.iv.data());
  return k;
}

std::vector<uint8_t> encrypt_payload(const PayloadKeys& keys, std::span<const uint8_t> plaintext) {
  // PKCS#7 adds 1 to 16 bytes, so a 16-byte plaintext takes 32 bytes and an empty one takes 16.
  std::vector<uint8_t> out(aes256_cbc_padded_size(plaintext.size()));
  (void)aes256_cbc_encrypt(out, keys.aes.span(), keys.iv.span(), plaintext);  // sized above
  ct::declassify(out);  // the ciphertext is sent in the clear
  return out;
}

void write_mac(const PayloadKeys& keys, std::span<const uint8_t> authenticated,
               std::span<uint8_t, kMessageMacBytes> mac) {
  SecretArray<kHmacSha256Bytes> full;
  hmac_sha256(full.span(), keys.mac.span(), authenticated);
  std::copy_n(full.data(), kMessageMacBytes, mac.data());
  ct::declassify(mac);  // the MAC is sent in the clear
}

Expected<SecretBytes> check_mac_and_decrypt(const PayloadKeys& keys,
                                            std::span<const uint8_t> authenticated,
                                            std::span<const uint8_t, kMessageMacBytes> mac,
                                            std::span<const uint8_t> ciphertext) {
  SecretArray<kMessageMacBytes> expected;
  write_mac(keys, authenticated, expected.span());
  // The verdict is public: the sender learns only that the message was refused.
  if (ct::declassify(ct::neq(expected.span(), mac))) return ProtocolError::bad_message_mac;
  // The plaintext is never longer than the ciphertext, so this size is enough; the resize below
  // wipes and drops the unused tail.
  SecretBytes plain(ciphertext.size());
  size_t len = 0;
  if (aes256_cbc_decrypt(plain.span(), &len, keys.aes.span(), keys.iv.span(), ciphertext) !=
      Status::ok) {
    return ProtocolError::bad_message_mac;
  }
  plain.resize(len);
  return plain;
}

}  // namespace quvo::crypto
