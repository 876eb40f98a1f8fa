// The payload encryption that Olm and Megolm share: HKDF-SHA-256 (no salt) of the message key
// gives an AES-256 key, an HMAC key and an IV; the body is AES-256-CBC with PKCS#7, and the
// message carries the first 8 bytes of an HMAC-SHA-256 over everything before the MAC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "cipher/aes256_cbc.h"
#include "hash/hmac_sha256.h"
#include "protocol/error.h"
#include "protocol/message_codec.h"
#include "protocol/secret.h"

namespace quvo::crypto {

struct PayloadKeys {
  SecretArray<kAes256KeyBytes> aes;
  SecretArray<kHmacSha256Bytes> mac;
  SecretArray<kAesCbcIvBytes> iv;
};

// derive_payload_keys expands `secret` under `info` ("OLM_KEYS" or "MEGOLM_KEYS").
PayloadKeys derive_payload_keys(std::span<const uint8_t> secret, std::string_view info);

// encrypt_payload pads and encrypts `plaintext`.
std::vector<uint8_t> encrypt_payload(const PayloadKeys& keys, std::span<const uint8_t> plaintext);

// write_mac fills `mac` with the truncated HMAC of `authenticated`.
void write_mac(const PayloadKeys& keys, std::span<const uint8_t> authenticated,
               std::span<uint8_t, kMessageMacBytes> mac);

// check_mac_and_decrypt checks the MAC and only then decrypts `ciphertext`. Fails with
// bad_message_mac for a wrong MAC or padding.
Expected<SecretBytes> check_mac_and_decrypt(const PayloadKeys& keys,
                                            std::span<const uint8_t> authenticated,
                                            std::span<const uint8_t, kMessageMacBytes> mac,
                                            std::span<const uint8_t> ciphertext);

}  // namespace quvo::crypto
