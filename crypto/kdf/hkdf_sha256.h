// HKDF with SHA-256 (RFC 5869).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "hash/hmac_sha256.h"
#include "status.h"

namespace quvo::crypto {

inline constexpr size_t kHkdfSha256PrkBytes = 32;
inline constexpr size_t kHkdfSha256MaxOutputBytes = 255 * kHmacSha256Bytes;

// hkdf_sha256_extract writes the pseudorandom key of `ikm` under `salt` to `prk`. An empty salt
// stands for 32 zero bytes, as the RFC says.
void hkdf_sha256_extract(std::span<uint8_t, kHkdfSha256PrkBytes> prk, std::span<const uint8_t> salt,
                         std::span<const uint8_t> ikm);

// hkdf_sha256_expand fills `out` from `prk` and `info`. Returns Status::bad_length, with `out`
// zeroed, when `out` is longer than 8160 bytes or `prk` shorter than 32 bytes.
[[nodiscard]] Status hkdf_sha256_expand(std::span<uint8_t> out, std::span<const uint8_t> prk,
                                        std::span<const uint8_t> info);

// hkdf_sha256 is extract followed by expand; fails like hkdf_sha256_expand.
[[nodiscard]] Status hkdf_sha256(std::span<uint8_t> out, std::span<const uint8_t> salt,
                                 std::span<const uint8_t> ikm, std::span<const uint8_t> info);

}  // namespace quvo::crypto
