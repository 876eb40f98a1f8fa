// Constant-time masks, comparison and wiping, and the secret markers that the checking build
// turns into valgrind memcheck requests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

#if defined(QUVO_CONSTTIME_CHECK)
#include <valgrind/memcheck.h>
#endif

namespace quvo::crypto::ct {

// value_barrier returns `v` unchanged, hiding it from the optimiser so that masks built from it
// stay branch-free.
inline uint32_t value_barrier(uint32_t v) {
  __asm__("" : "+r"(v) : :);
  return v;
}

inline uint64_t value_barrier(uint64_t v) {
  __asm__("" : "+r"(v) : :);
  return v;
}

// is_zero returns all ones when `v` is zero, else zero.
inline uint32_t is_zero(uint32_t v) {
  return value_barrier(static_cast<uint32_t>(0u - (((~v & (v - 1u)) >> 31) & 1u)));
}

// eq returns all ones when `a == b`, else zero.
inline uint32_t eq(uint32_t a, uint32_t b) { return is_zero(a ^ b); }

// lt returns all ones when `a < b`, else zero.
inline uint32_t lt(uint32_t a, uint32_t b) {
  return value_barrier(0u - ((a ^ ((a ^ b) | ((a - b) ^ a))) >> 31));
}

// select returns `a` where `mask` is all ones and `b` where it is zero.
inline uint32_t select(uint32_t mask, uint32_t a, uint32_t b) {
  return (mask & a) | (~mask & b);
}

// neq compares two equally long byte ranges in time that depends only on their length. Returns
// all ones when they differ (or their lengths differ), zero when they are equal.
inline uint32_t neq(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return 0xffffffffu;  // lengths are public
  uint32_t acc = 0;
  for (size_t i = 0; i < a.size(); ++i) acc |= static_cast<uint32_t>(a[i] ^ b[i]);
  return ~is_zero(acc);
}

// wipe overwrites `buf` with zeros in a way the compiler may not drop: the empty asm statement
// may read the memory, so the memset before it must happen. (A volatile byte loop does the same
// but took a tenth of an Argon2id run to clear its 64 MiB.)
inline void wipe(std::span<uint8_t> buf) {
  if (buf.empty()) return;
  std::memset(buf.data(), 0, buf.size());
  __asm__ __volatile__("" : : "r"(buf.data()) : "memory");
}

// mark_secret tells memcheck (in the checking build only) that `buf` holds secret data, so a
// branch or memory index that depends on it is reported.
inline void mark_secret([[maybe_unused]] std::span<const uint8_t> buf) {
#if defined(QUVO_CONSTTIME_CHECK)
  VALGRIND_MAKE_MEM_UNDEFINED(buf.data(), buf.size());
#endif
}

// declassify marks a value as public again; every caller says why the value may be public.
inline void declassify([[maybe_unused]] std::span<const uint8_t> buf) {
#if defined(QUVO_CONSTTIME_CHECK)
  VALGRIND_MAKE_MEM_DEFINED(buf.data(), buf.size());
#endif
}

// Only for integers: an array or buffer goes to the span overload above instead of being copied.
template <typename T>
  requires std::is_integral_v<T>
inline T declassify(T v) {
#if defined(QUVO_CONSTTIME_CHECK)
  VALGRIND_MAKE_MEM_DEFINED(&v, sizeof v);
#endif
  return v;
}

}  // namespace quvo::crypto::ct
