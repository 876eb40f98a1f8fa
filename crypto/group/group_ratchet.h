// GroupRatchet: the Megolm ratchet, four 32-byte parts R0..R3 and a 32-bit index. Part k is
// rehashed, H_k(x) = HMAC-SHA-256(key x, the byte k), each time the index passes a multiple of
// 2^(24-8k); the parts after it are then re-derived from its old value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/secret.h"

namespace quvo::crypto {

inline constexpr size_t kGroupRatchetParts = 4;
inline constexpr size_t kGroupRatchetPartBytes = 32;
inline constexpr size_t kGroupRatchetBytes = kGroupRatchetParts * kGroupRatchetPartBytes;

class GroupRatchet {
 public:
  GroupRatchet() = default;
  GroupRatchet(std::span<const uint8_t, kGroupRatchetBytes> data, uint32_t index)
      : data_(data), index_(index) {}

  uint32_t index() const { return index_; }
  std::span<const uint8_t, kGroupRatchetBytes> data() const { return data_.span(); }
  std::span<uint8_t, kGroupRatchetBytes> mutable_data() { return data_.span(); }
  void set_index(uint32_t index) { index_ = index; }

  // advance moves to the next index.
  void advance();
  // advance_to moves forward to `index` (at least the current one) with at most 4 * 255
  // rehashes, however far it is.
  void advance_to(uint32_t index);

 private:
  void rehash(size_t from, size_t to);

  SecretArray<kGroupRatchetBytes> data_;
  uint32_t index_ = 0;
};

}  // namespace quvo::crypto
