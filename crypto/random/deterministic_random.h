// Reproducible random sources for tests. Never use them for keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "random/random_source.h"

namespace quvo::crypto {

// DeterministicRandom yields the same stream (splitmix64) for the same seed.
class DeterministicRandom final : public RandomSource {
 public:
  explicit DeterministicRandom(uint64_t seed) : state_(seed) {}

  [[nodiscard]] Status fill(std::span<uint8_t> out) override {
    for (uint8_t& b : out) {
      if (left_ == 0) {
        state_ += 0x9e3779b97f4a7c15ULL;
        uint64_t z = state_;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        word_ = z ^ (z >> 31);
        left_ = 8;
      }
      b = static_cast<uint8_t>(word_);
      word_ >>= 8;
      --left_;
    }
    return Status::ok;
  }

 private:
  uint64_t state_;
  uint64_t word_ = 0;
  int left_ = 0;
};

// ScriptedRandom hands out exactly the given bytes, in order, and then fails: it lets a test feed
// an operation the same random input that a peer implementation was given.
class ScriptedRandom final : public RandomSource {
 public:
  explicit ScriptedRandom(std::span<const uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}

  [[nodiscard]] Status fill(std::span<uint8_t> out) override {
    if (bytes_.size() - used_ < out.size()) {
      for (uint8_t& b : out) b = 0;
      return Status::random_failed;
    }
    for (uint8_t& b : out) b = bytes_[used_++];
    return Status::ok;
  }

  // remaining is how many scripted bytes are still unread.
  size_t remaining() const { return bytes_.size() - used_; }

 private:
  std::vector<uint8_t> bytes_;
  size_t used_ = 0;
};

}  // namespace quvo::crypto
