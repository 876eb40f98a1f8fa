// What both limb layouts of GF(2^255 - 19) share: sizes, the 128-bit type and the inlining rule.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quvo::crypto::curve25519 {

__extension__ typedef unsigned __int128 u128;

// The ladder and point formulas are chains of these small functions; g++ -O2 does not inline
// them all (measured: X25519 took 54 us instead of 41 us).
#define QUVO_FE_INLINE [[gnu::always_inline]] inline

inline constexpr size_t kFieldBytes = 32;

}  // namespace quvo::crypto::curve25519
