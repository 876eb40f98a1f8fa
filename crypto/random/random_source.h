// RandomSource, the one way the crypto module gets random bytes, and the system's source.
#pragma once

#include <cstdint>
#include <span>

#include "status.h"

namespace quvo::crypto {

// RandomSource is handed to every operation that needs randomness, so that tests can replace the
// system's source with a reproducible one.
class RandomSource {
 public:
  virtual ~RandomSource() = default;

  // fill writes random bytes to all of `out`. Returns Status::random_failed, with `out` zeroed,
  // if the source cannot deliver.
  [[nodiscard]] virtual Status fill(std::span<uint8_t> out) = 0;
};

// SystemRandom draws from the operating system (getrandom) natively and from the host page's
// cryptographic source in the WebAssembly build.
class SystemRandom final : public RandomSource {
 public:
  [[nodiscard]] Status fill(std::span<uint8_t> out) override;
};

}  // namespace quvo::crypto
