// HMAC-SHA-256 (RFC 2104, FIPS 198-1).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "hash/sha256.h"

namespace quvo::crypto {

inline constexpr size_t kHmacSha256Bytes = 32;

// HmacSha256 authenticates a message given in pieces under a key of any length. Key material is
// wiped on destruction and by finish(). A copy made before the first update() is the keyed state,
// reused to authenticate several messages under one key without hashing the key again.
class HmacSha256 {
 public:
  explicit HmacSha256(std::span<const uint8_t> key);
  ~HmacSha256();
  HmacSha256(const HmacSha256&) = default;
  HmacSha256& operator=(const HmacSha256&) = default;

  void update(std::span<const uint8_t> in);
  // finish writes the tag; afterwards the object may only be assigned to or destroyed.
  void finish(std::span<uint8_t, kHmacSha256Bytes> out);

 private:
  struct ZeroKey {};
  explicit HmacSha256(ZeroKey);
  void init(std::span<const uint8_t> key);

  Sha256 inner_;
  Sha256 outer_;
};

// hmac_sha256 writes the tag of `in` under `key` to `out`.
void hmac_sha256(std::span<uint8_t, kHmacSha256Bytes> out, std::span<const uint8_t> key,
                 std::span<const uint8_t> in);

}  // namespace quvo::crypto
