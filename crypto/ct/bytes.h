// Endian-independent loads and stores, and wiping of plain objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "ct/ct.h"

namespace quvo::crypto {

// Widening each byte before the shift matters: a plain uint8_t promotes to int, and 0x80 << 24
// does not fit there. Bytes 01 02 03 04 give 0x01020304, and `p` needs no alignment.
inline uint32_t load_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline uint64_t load_be64(const uint8_t* p) {
  return (uint64_t{load_be32(p)} << 32) | load_be32(p + 4);
}

// Bytes 01 02 03 04 give 0x04030201.
inline uint32_t load_le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

inline uint64_t load_le64(const uint8_t* p) {
  return uint64_t{load_le32(p)} | (uint64_t{load_le32(p + 4)} << 32);
}

inline void store_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

inline void store_be64(uint8_t* p, uint64_t v) {
  store_be32(p, static_cast<uint32_t>(v >> 32));
  store_be32(p + 4, static_cast<uint32_t>(v));
}

inline void store_le32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

inline void store_le64(uint8_t* p, uint64_t v) {
  store_le32(p, static_cast<uint32_t>(v));
  store_le32(p + 4, static_cast<uint32_t>(v >> 32));
}

// `n` must be below 32. The mask covers n = 0, where an unmasked left shift by 32 would be
// undefined; here it yields x | x, which is x.
inline uint32_t rotr32(uint32_t x, unsigned n) { return (x >> n) | (x << ((32 - n) & 31)); }
inline uint64_t rotr64(uint64_t x, unsigned n) { return (x >> n) | (x << ((64 - n) & 63)); }

// wipe_object overwrites a trivially copyable object, such as a state array, with zeros.
template <typename T>
inline void wipe_object(T& obj) {
  // Taking `obj` by reference keeps an array's full size in sizeof. Passing a pointer would clear
  // the pointer, not what it points to.
  ct::wipe(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&obj), sizeof obj));
}

}  // namespace quvo::crypto
