// Curve25519 key pairs as Olm uses them, and the shared helpers of the Olm and Megolm ratchets.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "curve/x25519.h"
#include "protocol/error.h"
#include "protocol/secret.h"
#include "random/random_source.h"

namespace quvo::crypto {

using Curve25519Public = std::array<uint8_t, kX25519KeyBytes>;

// Curve25519KeyPair is a private key with its public key; the private half wipes itself.
struct Curve25519KeyPair {
  SecretArray<kX25519KeyBytes> private_key;
  Curve25519Public public_key{};

  // from_private derives the public key of `private_key`.
  static Curve25519KeyPair from_private(std::span<const uint8_t, kX25519KeyBytes> private_key);
  // generate draws a private key of 32 random bytes; fails with random_failed.
  static Expected<Curve25519KeyPair> generate(RandomSource& random);
};

// to_public copies a 32-byte span into a public key.
inline Curve25519Public to_public(std::span<const uint8_t, kX25519KeyBytes> in) {
  Curve25519Public out;
  std::copy(in.begin(), in.end(), out.begin());
  return out;
}

// equal_public compares public values; they are not secret, so a plain comparison will do.
inline bool equal_public(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace quvo::crypto
