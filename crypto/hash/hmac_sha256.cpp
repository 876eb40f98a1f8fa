#include "hash/hmac_sha256.h"

#include "ct/bytes.h"

namespace quvo::crypto {

HmacSha256::HmacSha256(std::span<const uint8_t> key) {
  if (key.empty()) {  // key lengths are public
    // HKDF's default salt: the padded key is a constant, so its states are made once.
    static const HmacSha256 zero_key{ZeroKey{}};
    *this = zero_key;
  } else {
    init(key);
  }
}

HmacSha256::HmacSha256(ZeroKey) { init({}); }

void HmacSha256::init(std::span<const uint8_t> key) {
  std::array<uint8_t, kSha256BlockBytes> k{};
  if (key.size() > kSha256BlockBytes) {  // key lengths are public
    sha256(std::span<uint8_t, kSha256DigestBytes>(k.data(), kSha256DigestBytes), key);
  } else {
    for (size_t i = 0; i < key.size(); ++i) k[i] = key[i];
  }
  std::array<uint8_t, kSha256BlockBytes> pad;
  for (size_t i = 0; i < pad.size(); ++i) pad[i] = static_cast<uint8_t>(k[i] ^ 0x36);
  inner_.update(pad);
  for (size_t i = 0; i < pad.size(); ++i) pad[i] = static_cast<uint8_t>(k[i] ^ 0x5c);
  outer_.update(pad);
  ct::wipe(pad);
  ct::wipe(k);
}

HmacSha256::~HmacSha256() = default;  // the two Sha256 states wipe themselves

void HmacSha256::update(std::span<const uint8_t> in) { inner_.update(in); }

void HmacSha256::finish(std::span<uint8_t, kHmacSha256Bytes> out) {
  std::array<uint8_t, kSha256DigestBytes> inner_digest;
  inner_.finish(inner_digest);
  outer_.update(inner_digest);
  outer_.finish(out);
  ct::wipe(inner_digest);
}

void hmac_sha256(std::span<uint8_t, kHmacSha256Bytes> out, std::span<const uint8_t> key,
                 std::span<const uint8_t> in) {
  HmacSha256 h(key);
  h.update(in);
  h.finish(out);
}

}  // namespace quvo::crypto
