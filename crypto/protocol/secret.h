// Containers for key material that wipe themselves when they go away.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ct/ct.h"

namespace quvo::crypto {

// SecretArray holds N secret bytes and wipes them on destruction. Copies are independent and
// wipe themselves too; there is no comparison and no printing.
template <size_t N>
class SecretArray {
 public:
  SecretArray() : bytes_{} {}
  explicit SecretArray(std::span<const uint8_t, N> in) {
    std::copy(in.begin(), in.end(), bytes_.begin());
  }
  SecretArray(const SecretArray&) = default;
  SecretArray& operator=(const SecretArray&) = default;
  ~SecretArray() { ct::wipe(bytes_); }

  std::span<uint8_t, N> span() { return bytes_; }
  std::span<const uint8_t, N> span() const { return bytes_; }
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }

 private:
  std::array<uint8_t, N> bytes_;
};

// SecretBytes is a growable byte buffer for plaintexts and pickles that wipes its storage on
// destruction and before every reallocation.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t n) : bytes_(n, 0) {}
  explicit SecretBytes(std::span<const uint8_t> in) : bytes_(in.begin(), in.end()) {}
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes& other) {
    if (this != &other) {
      wipe();
      bytes_ = other.bytes_;
    }
    return *this;
  }
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      wipe();
      bytes_ = std::move(other.bytes_);
    }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  void append(std::span<const uint8_t> in) {
    if (bytes_.size() + in.size() > bytes_.capacity()) {
      std::vector<uint8_t> bigger;
      bigger.reserve(2 * (bytes_.size() + in.size()));
      bigger.assign(bytes_.begin(), bytes_.end());
      wipe();
      bytes_ = std::move(bigger);
    }
    bytes_.insert(bytes_.end(), in.begin(), in.end());
  }
  void resize(size_t n) {
    if (n > bytes_.capacity()) {
      std::vector<uint8_t> bigger(n, 0);
      std::copy(bytes_.begin(), bytes_.end(), bigger.begin());
      wipe();
      bytes_ = std::move(bigger);
    } else {
      if (n < bytes_.size()) ct::wipe(std::span<uint8_t>(bytes_).subspan(n));
      bytes_.resize(n);
    }
  }

  size_t size() const { return bytes_.size(); }
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  std::span<uint8_t> span() { return bytes_; }
  std::span<const uint8_t> span() const { return bytes_; }

 private:
  void wipe() { ct::wipe(bytes_); }  // shrinking wipes the tail first, so size() covers all

  std::vector<uint8_t> bytes_;
};

}  // namespace quvo::crypto
