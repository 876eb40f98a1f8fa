// Prints the time per X25519 and Ed25519 operation, ours beside libsodium's, and their ratio.
// Built with the project, run by hand: build/crypto/curve_bench
#include <sodium.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>

#include "curve/ed25519.h"
#include "curve/x25519.h"

namespace {

using quvo::crypto::Ed25519KeyPair;

// Best of several rounds, in microseconds per call.
double time_us(const std::function<void()>& op, int calls) {
  double best = 1e30;
  for (int round = 0; round < 7; ++round) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) op();
    const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count() / calls);
  }
  return best;
}

void row(const char* name, double ours, double theirs) {
  std::printf("%-22s %10.2f %12.2f %8.2fx\n", name, ours, theirs, ours / theirs);
}

}  // namespace

int main() {
  if (sodium_init() < 0) return 1;
  std::array<uint8_t, 32> scalar{}, point{}, out{}, seed{};
  randombytes_buf(scalar.data(), scalar.size());
  randombytes_buf(seed.data(), seed.size());
  crypto_scalarmult_base(point.data(), scalar.data());
  std::array<uint8_t, 64> msg{}, sig{}, sodium_sig{};
  randombytes_buf(msg.data(), msg.size());

  const Ed25519KeyPair key(seed);
  std::array<uint8_t, 32> pk{};
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  key.sign(sig, msg);
  crypto_sign_detached(sodium_sig.data(), nullptr, msg.data(), msg.size(), sk.data());
  volatile int sink = 0;

  std::printf("%-22s %10s %12s %9s\n", "operation (us)", "ours", "libsodium", "ratio");
  const int n = 2000;
  row("x25519",
      time_us([&] { sink = sink + static_cast<int>(quvo::crypto::x25519(out, scalar, point)); }, n),
      time_us([&] { sink = sink + crypto_scalarmult(out.data(), scalar.data(), point.data()); }, n));
  row("x25519 public key",
      time_us([&] { quvo::crypto::x25519_public_key(out, scalar); }, n),
      time_us([&] { sink = sink + crypto_scalarmult_base(out.data(), scalar.data()); }, n));
  row("ed25519 key from seed",
      time_us([&] { const Ed25519KeyPair k(seed); sink = sink + k.public_key()[0]; }, n),
      time_us([&] { sink = sink + crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data()); }, n));
  row("ed25519 sign (64 B)",
      time_us([&] { key.sign(sig, msg); }, n),
      time_us([&] {
        sink = sink + crypto_sign_detached(sodium_sig.data(), nullptr, msg.data(), msg.size(), sk.data());
      }, n));
  row("ed25519 verify (64 B)",
      time_us([&] { sink = sink + quvo::crypto::ed25519_verify_vartime(pk, msg, sig); }, n),
      time_us([&] {
        sink = sink + crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), pk.data());
      }, n));
  return sink == -1;
}
