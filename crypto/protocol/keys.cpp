/*
 * Builds Curve25519 key pairs; generate passes fresh random bytes through from_private, so both
 * routes derive the public half in the same way.
 */
#include "protocol/keys.h"

#include "ct/ct.h"

namespace quvo::crypto {

Curve25519KeyPair Curve25519KeyPair::from_private(
    std::span<const uint8_t, kX25519KeyBytes> private_key) {
  Curve25519KeyPair k;
  std::copy(private_key.begin(), private_key.end(), k.private_key.data());
  x25519_public_key(k.public_key, k.private_key.span());
  ct::declassify(k.public_key);  // a public key is public
  return k;
}

Expected<Curve25519KeyPair> Curve25519KeyPair::generate(RandomSource& random) {
  SecretArray<kX25519KeyBytes> seed;
  // Returning here keeps a failed fill from ever becoming a key.
  if (random.fill(seed.span()) != Status::ok) return ProtocolError::random_failed;
  return from_private(seed.span());
}

}  // namespace quvo::crypto
