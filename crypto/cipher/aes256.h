// AES-256 block cipher (FIPS 197), bitsliced so that no table is indexed by secret data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quvo::crypto {

inline constexpr size_t kAes256KeyBytes = 32;
inline constexpr size_t kAesBlockBytes = 16;
// Aes256 transforms up to this many blocks in one pass, in the time of one block.
inline constexpr size_t kAesParallelBlocks = 4;

// Aes256 holds an expanded key in bitsliced form. It wipes the key schedule on destruction.
class Aes256 {
 public:
  explicit Aes256(std::span<const uint8_t, kAes256KeyBytes> key);
  ~Aes256();
  Aes256(const Aes256&) = delete;
  Aes256& operator=(const Aes256&) = delete;

  // encrypt_blocks and decrypt_blocks transform `n` (1 to 4) consecutive 16-byte blocks of `in`
  // into `out`, which may be the same memory.
  void encrypt_blocks(uint8_t* out, const uint8_t* in, size_t n) const;
  void decrypt_blocks(uint8_t* out, const uint8_t* in, size_t n) const;

 private:
  static constexpr int kRounds = 14;
  // Round key r as 8 bit planes, replicated for the 4 block slots.
  std::array<std::array<uint64_t, 8>, kRounds + 1> round_keys_;
};

}  // namespace quvo::crypto
