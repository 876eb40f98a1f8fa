// Differential fuzz target: X25519 and base-point keys against libsodium, and the two together
// (one shared inversion) against the separate calls.
// Input: scalar (32 bytes) then point (32 bytes); shorter inputs are padded with zeros.
#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "curve/x25519.h"

using quvo::crypto::kX25519KeyBytes;
using quvo::crypto::Status;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
  std::array<uint8_t, 2 * kX25519KeyBytes> in{};
  for (size_t i = 0; i < in.size() && i < size; ++i) in[i] = data[i];
  const auto scalar = std::span(in).first<kX25519KeyBytes>();
  const auto point = std::span(in).last<kX25519KeyBytes>();

  std::array<uint8_t, kX25519KeyBytes> ours, theirs;
  const Status st = quvo::crypto::x25519(ours, scalar, point);
  const int rc = crypto_scalarmult(theirs.data(), scalar.data(), point.data());
  if ((st == Status::ok) != (rc == 0)) std::abort();
  if (rc == 0 && ours != theirs) std::abort();
  if (st != Status::ok && ours != std::array<uint8_t, kX25519KeyBytes>{}) std::abort();

  std::array<uint8_t, kX25519KeyBytes> shared = ours, pub, both;
  quvo::crypto::x25519_public_key(ours, scalar);
  if (crypto_scalarmult_base(theirs.data(), scalar.data()) != 0 || ours != theirs) std::abort();

  if (quvo::crypto::x25519_with_public_key(pub, both, scalar, point) != st) std::abort();
  if (pub != ours || both != shared) std::abort();
  return 0;
}
