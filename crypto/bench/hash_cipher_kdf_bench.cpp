// Our SHA-256, AES-256-CBC and Argon2id beside libsodium, OpenSSL and libargon2 in one run.
// Run: build/crypto/quvo_crypto_bench [--benchmark_filter=Argon2id]
#include <cstdint>
#include <vector>

#include <argon2.h>
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include "cipher/aes256_cbc.h"
#include "hash/blake2b.h"
#include "hash/sha256.h"
#include "kdf/argon2id.h"

namespace quvo::crypto {
namespace {

using Bytes = std::vector<uint8_t>;

// The backup's parameters.
constexpr uint32_t kMemKiB = 65536, kPasses = 3, kLanes = 1;
// The three Argon2id versions share this tag length, the password, the salt and the cost
// parameters, so they compute the same function on the same input.
constexpr size_t kTagBytes = 32;

const Bytes kPassword = {'c', 'o', 'r', 'r', 'e', 'c', 't', ' ', 'h', 'o', 'r', 's', 'e'};
const Bytes kSalt(16, 0x5a);  // libsodium takes exactly 16 bytes

void Argon2id_ours(benchmark::State& state) {
  Bytes out(kTagBytes);
  for (auto _ : state) {
    // Memory comes before passes here, while argon2id_hash_raw below takes passes first. Both are
    // uint32_t, so swapping them would compile and time a different workload.
    if (argon2id(out, kPassword, kSalt, kMemKiB, kPasses, kLanes) != Argon2Status::ok) {
      state.SkipWithError("argon2id failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
}

void Argon2id_libargon2(benchmark::State& state) {
  Bytes out(kTagBytes);
  for (auto _ : state) {
    if (argon2id_hash_raw(kPasses, kMemKiB, kLanes, kPassword.data(), kPassword.size(),
                          kSalt.data(), kSalt.size(), out.data(), out.size()) != ARGON2_OK) {
      state.SkipWithError("argon2id_hash_raw failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
}

void Argon2id_libsodium(benchmark::State& state) {
  // libsodium has to be initialised before use. An error set before the loop keeps the loop from
  // running.
  if (sodium_init() < 0) state.SkipWithError("sodium_init failed");
  Bytes out(kTagBytes);
  for (auto _ : state) {
    // libsodium takes the memory limit in bytes, hence 65536 * 1024 = 67108864, widened to size_t
    // before the multiplication. It has no parameter for lanes and always uses one, so kLanes has
    // to stay 1 for a fair comparison.
    if (crypto_pwhash(out.data(), out.size(), reinterpret_cast<const char*>(kPassword.data()),
                      kPassword.size(), kSalt.data(), kPasses, size_t{kMemKiB} * 1024,
                      crypto_pwhash_ALG_ARGON2ID13) != 0) {
      state.SkipWithError("crypto_pwhash failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
}

// One hash fills 64 MiB three times over, so the default run would cover few iterations; a minimum
// of two seconds steadies the figure.
BENCHMARK(Argon2id_ours)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(Argon2id_libargon2)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(Argon2id_libsodium)->Unit(benchmark::kMillisecond)->MinTime(2);

// The lengths come from the cipher's constants because these vectors are turned into fixed-extent
// spans below, which requires the sizes to match exactly.
const Bytes kKey(kAes256KeyBytes, 0x11), kIv(kAesCbcIvBytes, 0x22);

void Aes256CbcEncrypt_ours(benchmark::State& state) {
  const Bytes in(static_cast<size_t>(state.range(0)), 0x33);
  // Padding makes the ciphertext longer than the input, so the buffer is sized by the cipher's own
  // helper.
  Bytes out(aes256_cbc_padded_size(in.size()));
  for (auto _ : state) {
    (void)aes256_cbc_encrypt(out, std::span<const uint8_t, kAes256KeyBytes>(kKey),
                             std::span<const uint8_t, kAesCbcIvBytes>(kIv), in);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts the plaintext size and leaves out padding, so the throughput of every version has the
  // same basis.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void Aes256CbcDecrypt_ours(benchmark::State& state) {
  const Bytes plain(static_cast<size_t>(state.range(0)), 0x33);
  // The ciphertext is made once, before timing, because decryption needs input whose padding is
  // valid.
  Bytes in(aes256_cbc_padded_size(plain.size()));
  (void)aes256_cbc_encrypt(in, std::span<const uint8_t, kAes256KeyBytes>(kKey),
                           std::span<const uint8_t, kAesCbcIvBytes>(kIv), plain);
  Bytes out(in.size());
  size_t len = 0;
  for (auto _ : state) {
    (void)aes256_cbc_decrypt(out, &len, std::span<const uint8_t, kAes256KeyBytes>(kKey),
                             std::span<const uint8_t, kAesCbcIvBytes>(kIv), in);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Runs either direction for both OpenSSL benchmarks. For decryption the input is one block longer,
// 4096 + 16 = 4112 bytes for an argument of 4096, to match the padded ciphertext that
// Aes256CbcDecrypt_ours processes.
void openssl_cbc(bool encrypt, benchmark::State& state) {
  const Bytes in(static_cast<size_t>(state.range(0)) + (encrypt ? 0 : kAesBlockBytes), 0x33);
  // OpenSSL may write up to a block more than it was given, so the output gets one spare block.
  Bytes out(in.size() + kAesBlockBytes);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    int n = 0, tail = 0;
    // Done on every iteration so that key setup is timed, as it is in our calls, which take the
    // raw key each time.
    EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, kKey.data(), kIv.data(), encrypt ? 1 : 0);
    // The decryption input is filler and not real ciphertext, so its last block has no valid
    // padding. With padding left on, the final call would fail.
    EVP_CIPHER_CTX_set_padding(ctx, encrypt ? 1 : 0);
    EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    // Writes after the n bytes already produced. Encrypting 256 bytes gives n = 256 and a tail of
    // 16, the padding block.
    EVP_CipherFinal_ex(ctx, out.data() + n, &tail);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void Aes256CbcEncrypt_openssl(benchmark::State& state) { openssl_cbc(true, state); }
void Aes256CbcDecrypt_openssl(benchmark::State& state) { openssl_cbc(false, state); }

// Each Arg is a plaintext size that the function reads as state.range(0). All are multiples of 16,
// so encryption adds a whole padding block.
BENCHMARK(Aes256CbcEncrypt_ours)->Arg(256)->Arg(4096)->Arg(65536);
BENCHMARK(Aes256CbcEncrypt_openssl)->Arg(256)->Arg(4096)->Arg(65536);
BENCHMARK(Aes256CbcDecrypt_ours)->Arg(256)->Arg(4096)->Arg(65536);
BENCHMARK(Aes256CbcDecrypt_openssl)->Arg(256)->Arg(4096)->Arg(65536);

void Sha256_ours(benchmark::State& state) {
  const Bytes in(static_cast<size_t>(state.range(0)), 0x44);
  Bytes out(kSha256DigestBytes);
  for (auto _ : state) {
    // The conversion to a fixed-extent span needs out to be exactly kSha256DigestBytes long, as
    // allocated above.
    sha256(std::span<uint8_t, kSha256DigestBytes>(out), in);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void Sha256_libsodium(benchmark::State& state) {
  const Bytes in(static_cast<size_t>(state.range(0)), 0x44);
  Bytes out(crypto_hash_sha256_BYTES);
  for (auto _ : state) {
    crypto_hash_sha256(out.data(), in.data(), in.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(Sha256_ours)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(Sha256_libsodium)->Arg(64)->Arg(4096)->Arg(1 << 20);

void Blake2b_ours(benchmark::State& state) {
  const Bytes in(static_cast<size_t>(state.range(0)), 0x55);
  Bytes out(kBlake2bMaxDigestBytes);
  for (auto _ : state) {
    (void)blake2b(out, in);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The portable compression, for comparison with the one that Blake2b_ours picks here.
void Blake2b_portable(benchmark::State& state) {
  const Bytes in(static_cast<size_t>(state.range(0)), 0x55);
  Bytes out(kBlake2bMaxDigestBytes);
  // The setting outlives this function, so the old value is kept and put back after the loop.
  // Without that, later runs of Blake2b_ours would use the portable code too.
  const bool was = blake2b_set_portable(true);
  for (auto _ : state) {
    (void)blake2b(out, in);
    benchmark::DoNotOptimize(out.data());
  }
  blake2b_set_portable(was);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void Blake2b_libsodium(benchmark::State& state) {
  const Bytes in(static_cast<size_t>(state.range(0)), 0x55);
  Bytes out(kBlake2bMaxDigestBytes);
  for (auto _ : state) {
    // A null key of length 0 selects plain, unkeyed BLAKE2b, the same as the two versions above.
    crypto_generichash_blake2b(out.data(), out.size(), in.data(), in.size(), nullptr, 0);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(Blake2b_ours)->Arg(4096)->Arg(1 << 20);
BENCHMARK(Blake2b_portable)->Arg(4096)->Arg(1 << 20);
BENCHMARK(Blake2b_libsodium)->Arg(4096)->Arg(1 << 20);

}  // namespace
}  // namespace quvo::crypto
