// Ed25519 signatures (RFC 8032 §5.1).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quvo::crypto {

inline constexpr size_t kEd25519SeedBytes = 32;
inline constexpr size_t kEd25519PublicKeyBytes = 32;
inline constexpr size_t kEd25519SignatureBytes = 64;

// Ed25519KeyPair is a signing key expanded from its 32-byte secret seed (RFC 8032 §5.1.5). It
// wipes itself on destruction.
class Ed25519KeyPair {
 public:
  explicit Ed25519KeyPair(std::span<const uint8_t, kEd25519SeedBytes> seed);
  ~Ed25519KeyPair();
  Ed25519KeyPair(const Ed25519KeyPair&) = delete;
  Ed25519KeyPair& operator=(const Ed25519KeyPair&) = delete;

  // public_key is the encoded point A.
  std::span<const uint8_t, kEd25519PublicKeyBytes> public_key() const { return public_key_; }
  // seed is the secret that the key pair was made from, for storing it.
  std::span<const uint8_t, kEd25519SeedBytes> seed() const { return seed_; }

  // sign writes the signature of `message` to `out` (RFC 8032 §5.1.6). Constant time in the key.
  void sign(std::span<uint8_t, kEd25519SignatureBytes> out, std::span<const uint8_t> message) const;

 private:
  std::array<uint8_t, kEd25519SeedBytes> seed_;
  std::array<uint8_t, 32> scalar_;  // the clamped secret scalar s
  std::array<uint8_t, 32> prefix_;  // the second half of SHA-512(seed)
  std::array<uint8_t, kEd25519PublicKeyBytes> public_key_;
};

// ed25519_verify_vartime returns whether `signature` is a valid signature of `message` under
// `public_key` (RFC 8032 §5.1.7, cofactorless). It answers false, never failing otherwise, for
// an S that is not below L, a key or R that does not decode or has a non-canonical y, and a key
// or R of small order (order dividing 8), as libsodium 1.0.18 does.
// Variable time: inputs must be public.
[[nodiscard]] bool ed25519_verify_vartime(
    std::span<const uint8_t, kEd25519PublicKeyBytes> public_key, std::span<const uint8_t> message,
    std::span<const uint8_t, kEd25519SignatureBytes> signature);

}  // namespace quvo::crypto
