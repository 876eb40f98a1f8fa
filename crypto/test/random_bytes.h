// Deterministic pseudo-random inputs for differential tests (test-only; not a secure source).
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace quvo::crypto::test {

class TestRng {
 public:
  explicit TestRng(uint64_t seed) : gen_(seed) {}

  std::vector<uint8_t> bytes(size_t n) {
    std::vector<uint8_t> out(n);
    for (auto& b : out) b = static_cast<uint8_t>(gen_());
    return out;
  }
  // uniform returns a value in [lo, hi].
  size_t uniform(size_t lo, size_t hi) {
    return std::uniform_int_distribution<size_t>(lo, hi)(gen_);
  }

 private:
  std::mt19937_64 gen_;
};

}  // namespace quvo::crypto::test
