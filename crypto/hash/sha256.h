// SHA-256 (FIPS 180-4).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quvo::crypto {

inline constexpr size_t kSha256DigestBytes = 32;
inline constexpr size_t kSha256BlockBytes = 64;

// Sha256 hashes a message given in pieces. The state is wiped on destruction and by finish().
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = default;
  Sha256& operator=(const Sha256&) = default;

  void update(std::span<const uint8_t> in);
  // finish writes the digest and resets the object to a fresh state.
  void finish(std::span<uint8_t, kSha256DigestBytes> out);

 private:
  void reset();

  std::array<uint32_t, 8> h_;
  std::array<uint8_t, kSha256BlockBytes> buf_;
  size_t buf_len_;
  uint64_t total_;
};

// sha256 writes the digest of `in` to `out`.
void sha256(std::span<uint8_t, kSha256DigestBytes> out, std::span<const uint8_t> in);

}  // namespace quvo::crypto
