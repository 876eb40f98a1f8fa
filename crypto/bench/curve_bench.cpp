// Our X25519 and Ed25519 beside libsodium's in one run.
// Run: build/crypto/quvo_crypto_bench --benchmark_filter='X25519|FieldInvert|Ed25519'
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <cstdint>

#include "curve/ed25519.h"
#include "curve/field25519.h"
#include "curve/x25519.h"

namespace quvo::crypto {
namespace {

using Key = std::array<uint8_t, 32>;

// One set of inputs for all benchmarks here, so both libraries work on the same bytes. The point
// is the public key of scalar, and pk, sk and sig come from libsodium, which means
// Ed25519Verify_ours also checks a signature our code did not make.
struct Inputs {
  Key scalar{}, point{}, seed{}, pk{};
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  std::array<uint8_t, 64> msg{}, sig{};

  Inputs() {
    // sodium_init returns 1 when the library is already initialised, so only a negative value is a
    // failure. The arrays then keep their zero bytes.
    if (sodium_init() < 0) return;
    randombytes_buf(scalar.data(), scalar.size());
    randombytes_buf(seed.data(), seed.size());
    randombytes_buf(msg.data(), msg.size());
    crypto_scalarmult_base(point.data(), scalar.data());
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    crypto_sign_detached(sig.data(), nullptr, msg.data(), msg.size(), sk.data());
  }
};

// The static is built on the first call and shared after that. Benchmarks call this before their
// timing loop, so the setup is not part of the measured time.
const Inputs& inputs() {
  static const Inputs in;
  return in;
}

void X25519_ours(benchmark::State& state) {
  const Inputs& in = inputs();
  Key out;
  for (auto _ : state) {
    if (x25519(out, in.scalar, in.point) != Status::ok) state.SkipWithError("x25519 failed");
    // Marks the output as used, so that the compiler cannot drop the computation whose result
    // nobody reads.
    benchmark::DoNotOptimize(out.data());
  }
}

void X25519_libsodium(benchmark::State& state) {
  const Inputs& in = inputs();
  Key out;
  for (auto _ : state) {
    // A nonzero return means libsodium rejected the result, the counterpart of the status check in
    // X25519_ours.
    if (crypto_scalarmult(out.data(), in.scalar.data(), in.point.data()) != 0) {
      state.SkipWithError("crypto_scalarmult failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
}

void X25519PublicKey_ours(benchmark::State& state) {
  const Inputs& in = inputs();
  Key out;
  for (auto _ : state) {
    // This call is used without a status, unlike x25519 with a peer's point, so there is no error
    // branch to time.
    x25519_public_key(out, in.scalar);
    benchmark::DoNotOptimize(out.data());
  }
}

void X25519PublicKey_libsodium(benchmark::State& state) {
  const Inputs& in = inputs();
  Key out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto_scalarmult_base(out.data(), in.scalar.data()));
    benchmark::DoNotOptimize(out.data());
  }
}

// A new key pair and its first shared secret, as the ratchet step makes them: two calls, then
// the one that shares their inversion.
void X25519PublicKeyThenShared_ours(benchmark::State& state) {
  const Inputs& in = inputs();
  Key pub, out;
  for (auto _ : state) {
    x25519_public_key(pub, in.scalar);
    if (x25519(out, in.scalar, in.point) != Status::ok) state.SkipWithError("x25519 failed");
    benchmark::DoNotOptimize(pub.data());
    benchmark::DoNotOptimize(out.data());
  }
}

// Takes the same inputs and gives the same two outputs as X25519PublicKeyThenShared_ours, so the
// gap between the two timings is what the combined call saves.
void X25519WithPublicKey_ours(benchmark::State& state) {
  const Inputs& in = inputs();
  Key pub, out;
  for (auto _ : state) {
    if (x25519_with_public_key(pub, out, in.scalar, in.point) != Status::ok) {
      state.SkipWithError("x25519_with_public_key failed");
    }
    benchmark::DoNotOptimize(pub.data());
    benchmark::DoNotOptimize(out.data());
  }
}

// The two field inversions in this build's limb layout (the WebAssembly build uses divsteps).
void FieldInvertFermat_ours(benchmark::State& state) {
  curve25519::Fe f;
  curve25519::fe_frombytes(f, inputs().point);
  for (auto _ : state) {
    // The result is the next input, so each inversion has to wait for the one before and the
    // figure is latency, not overlapped throughput. Inverting twice gives the starting value back,
    // so f switches between two values.
    curve25519::fe_invert_fermat(f, f);
    benchmark::DoNotOptimize(&f);
  }
}

void FieldInvertDivsteps_ours(benchmark::State& state) {
  curve25519::Fe f;
  // Starts from the same field element as the Fermat version, which keeps the two figures
  // comparable.
  curve25519::fe_frombytes(f, inputs().point);
  for (auto _ : state) {
    curve25519::fe_invert_divsteps(f, f);
    benchmark::DoNotOptimize(&f);
  }
}

void Ed25519KeyFromSeed_ours(benchmark::State& state) {
  const Inputs& in = inputs();
  for (auto _ : state) {
    // Built inside the loop on purpose: deriving the key pair is the work being measured, and its
    // destruction is timed with it.
    const Ed25519KeyPair key(in.seed);
    benchmark::DoNotOptimize(key.public_key().data());
  }
}

void Ed25519KeyFromSeed_libsodium(benchmark::State& state) {
  const Inputs& in = inputs();
  Key pk;
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> sk;
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto_sign_seed_keypair(pk.data(), sk.data(), in.seed.data()));
    benchmark::DoNotOptimize(pk.data());
  }
}

void Ed25519Sign_ours(benchmark::State& state) {
  const Inputs& in = inputs();
  // Built outside the loop, so only signing is timed. That matches the libsodium version, which
  // signs with the ready-made sk.
  const Ed25519KeyPair key(in.seed);
  std::array<uint8_t, 64> sig;
  for (auto _ : state) {
    key.sign(sig, in.msg);
    benchmark::DoNotOptimize(sig.data());
  }
}

void Ed25519Sign_libsodium(benchmark::State& state) {
  const Inputs& in = inputs();
  std::array<uint8_t, 64> sig;
  for (auto _ : state) {
    crypto_sign_detached(sig.data(), nullptr, in.msg.data(), in.msg.size(), in.sk.data());
    benchmark::DoNotOptimize(sig.data());
  }
}

void Ed25519Verify_ours(benchmark::State& state) {
  const Inputs& in = inputs();
  for (auto _ : state) {
    // Testing the result both catches a wrong answer and keeps the call from being optimised away.
    if (!ed25519_verify_vartime(in.pk, in.msg, in.sig)) state.SkipWithError("verify failed");
  }
}

void Ed25519Verify_libsodium(benchmark::State& state) {
  const Inputs& in = inputs();
  for (auto _ : state) {
    if (crypto_sign_verify_detached(in.sig.data(), in.msg.data(), in.msg.size(), in.pk.data()) !=
        0) {
      state.SkipWithError("crypto_sign_verify_detached failed");
    }
  }
}

// A benchmark runs only if it is registered here. Each of ours stands next to its counterpart, so
// the report, which follows this order, shows the pairs together.
BENCHMARK(X25519_ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(X25519_libsodium)->Unit(benchmark::kMicrosecond);
BENCHMARK(X25519PublicKey_ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(X25519PublicKey_libsodium)->Unit(benchmark::kMicrosecond);
BENCHMARK(X25519PublicKeyThenShared_ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(X25519WithPublicKey_ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(FieldInvertFermat_ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(FieldInvertDivsteps_ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(Ed25519KeyFromSeed_ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(Ed25519KeyFromSeed_libsodium)->Unit(benchmark::kMicrosecond);
BENCHMARK(Ed25519Sign_ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(Ed25519Sign_libsodium)->Unit(benchmark::kMicrosecond);
BENCHMARK(Ed25519Verify_ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(Ed25519Verify_libsodium)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quvo::crypto
