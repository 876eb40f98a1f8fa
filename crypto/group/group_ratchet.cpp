#include "group/group_ratchet.h"

#include <algorithm>

#include "hash/hmac_sha256.h"

namespace quvo::crypto {

void GroupRatchet::rehash(size_t from, size_t to) {
  const uint8_t seed = static_cast<uint8_t>(to);
  SecretArray<kGroupRatchetPartBytes> next;
  hmac_sha256(next.span(),
              std::span<const uint8_t>(data_.data() + from * kGroupRatchetPartBytes,
                                       kGroupRatchetPartBytes),
              std::span<const uint8_t>(&seed, 1));
  std::copy_n(next.data(), kGroupRatchetPartBytes, data_.data() + to * kGroupRatchetPartBytes);
}

void GroupRatchet::advance() {
  ++index_;
  // The first part whose lower index bits are all zero changes; R3 changes every step.
  size_t h = 0;
  uint32_t mask = 0x00ffffff;
  while (h < kGroupRatchetParts - 1 && (index_ & mask) != 0) {
    ++h;
    mask >>= 8;
  }
  for (size_t k = kGroupRatchetParts; k-- > h;) rehash(h, k);  // R(h) itself last
}

void GroupRatchet::advance_to(uint32_t index) {
  for (size_t j = 0; j < kGroupRatchetParts; ++j) {
    const unsigned shift = static_cast<unsigned>((kGroupRatchetParts - 1 - j) * 8);
    // Both indexes agree above this part's digit, so the difference of the digits is the
    // number of times part j turns over.
    unsigned steps = ((index >> shift) - (index_ >> shift)) & 0xffu;
    if (steps == 0) continue;
    for (; steps > 1; --steps) rehash(j, j);
    for (size_t k = kGroupRatchetParts; k-- > j;) rehash(j, k);
    index_ = index & (~uint32_t{0} << shift);
  }
}

}  // namespace quvo::crypto
