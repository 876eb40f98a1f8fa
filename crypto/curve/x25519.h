// X25519 Diffie-Hellman over Curve25519 (RFC 7748).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "status.h"

namespace quvo::crypto {

// Size of X25519 scalars (private keys), points (public keys) and shared secrets.
inline constexpr size_t kX25519KeyBytes = 32;

// x25519 writes the shared secret of `scalar` and `point` to `out` (RFC 7748 §5: the scalar is
// clamped, bit 255 of the point ignored, non-canonical points accepted). `out` may alias an input.
// Returns Status::bad_point, with `out` zeroed, if the result is all zero (a low-order point).
[[nodiscard]] Status x25519(std::span<uint8_t, kX25519KeyBytes> out,
                            std::span<const uint8_t, kX25519KeyBytes> scalar,
                            std::span<const uint8_t, kX25519KeyBytes> point);

// x25519_public_key writes the public key of `scalar`, its product with the base point u = 9, to
// `out`. It cannot fail: a clamped scalar never gives the neutral element.
void x25519_public_key(std::span<uint8_t, kX25519KeyBytes> out,
                       std::span<const uint8_t, kX25519KeyBytes> scalar);

// x25519_with_public_key does what x25519_public_key(public_key, scalar) and then
// x25519(out, scalar, point) do, with the same results and Status, sharing one field inversion
// (a new key pair's first Diffie-Hellman). The outputs may not alias each other or the inputs.
[[nodiscard]] Status x25519_with_public_key(std::span<uint8_t, kX25519KeyBytes> public_key,
                                            std::span<uint8_t, kX25519KeyBytes> out,
                                            std::span<const uint8_t, kX25519KeyBytes> scalar,
                                            std::span<const uint8_t, kX25519KeyBytes> point);

}  // namespace quvo::crypto
