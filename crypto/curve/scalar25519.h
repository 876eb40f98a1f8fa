// Arithmetic modulo the order L = 2^252 + 27742317777372353535851937790883648493 of the
// Ed25519 base point. Scalars are 32-byte little-endian values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quvo::crypto::curve25519 {

inline constexpr size_t kScalarBytes = 32;
inline constexpr size_t kWideScalarBytes = 64;

// sc_reduce sets `out` = `in` mod L for a 64-byte value. Constant time.
void sc_reduce(std::span<uint8_t, kScalarBytes> out, std::span<const uint8_t, kWideScalarBytes> in);

// sc_muladd sets `out` = (a·b + c) mod L for any 32-byte a, b, c. Constant time.
void sc_muladd(std::span<uint8_t, kScalarBytes> out, std::span<const uint8_t, kScalarBytes> a,
               std::span<const uint8_t, kScalarBytes> b, std::span<const uint8_t, kScalarBytes> c);

// sc_is_canonical_vartime returns whether s < L.
// Variable time: inputs must be public.
bool sc_is_canonical_vartime(std::span<const uint8_t, kScalarBytes> s);

}  // namespace quvo::crypto::curve25519
