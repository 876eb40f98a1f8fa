// SHA-512 (FIPS 180-4).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quvo::crypto {

inline constexpr size_t kSha512DigestBytes = 64;
inline constexpr size_t kSha512BlockBytes = 128;

// Sha512 hashes a message given in pieces. The state is wiped on destruction and by finish().
class Sha512 {
 public:
  Sha512();
  ~Sha512();
  Sha512(const Sha512&) = default;
  Sha512& operator=(const Sha512&) = default;

  void update(std::span<const uint8_t> in);
  // finish writes the digest and resets the object to a fresh state.
  void finish(std::span<uint8_t, kSha512DigestBytes> out);

 private:
  void reset();

  std::array<uint64_t, 8> h_;
  std::array<uint8_t, kSha512BlockBytes> buf_;
  size_t buf_len_;
  uint64_t total_;  // bytes; messages stay far below 2^61 bytes
};

// sha512 writes the digest of `in` to `out`.
void sha512(std::span<uint8_t, kSha512DigestBytes> out, std::span<const uint8_t> in);

}  // namespace quvo::crypto
