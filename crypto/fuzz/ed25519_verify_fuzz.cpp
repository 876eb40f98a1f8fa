// Differential fuzz target: Ed25519 verification (and, for odd modes, key pairs and signing)
// against libsodium.
// Input: mode (1 byte), key (32), signature (64), message (the rest).
// Even mode: verify the signature on the message under the key as given.
// Odd mode: the key bytes are a seed; sign the message, XOR the signature bytes into the
// signature, and verify that.
#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "curve/ed25519.h"

using namespace quvo::crypto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
  constexpr size_t kHead = 1 + kEd25519PublicKeyBytes + kEd25519SignatureBytes;
  std::array<uint8_t, kHead> head{};
  for (size_t i = 0; i < head.size() && i < size; ++i) head[i] = data[i];
  const std::span<const uint8_t> msg(data + (size < kHead ? size : kHead),
                                     size < kHead ? 0 : size - kHead);
  std::array<uint8_t, kEd25519PublicKeyBytes> pk;
  std::array<uint8_t, kEd25519SignatureBytes> sig;
  for (size_t i = 0; i < pk.size(); ++i) pk[i] = head[1 + i];
  for (size_t i = 0; i < sig.size(); ++i) sig[i] = head[1 + pk.size() + i];

  if (head[0] & 1) {
    const Ed25519KeyPair key(pk);
    std::array<uint8_t, crypto_sign_SECRETKEYBYTES> sk;
    std::array<uint8_t, kEd25519PublicKeyBytes> spk;
    if (crypto_sign_seed_keypair(spk.data(), sk.data(), pk.data()) != 0) std::abort();
    for (size_t i = 0; i < spk.size(); ++i) {
      if (spk[i] != key.public_key()[i]) std::abort();
    }
    std::array<uint8_t, kEd25519SignatureBytes> ours, theirs;
    key.sign(ours, msg);
    crypto_sign_detached(theirs.data(), nullptr, msg.data(), msg.size(), sk.data());
    if (ours != theirs) std::abort();
    for (size_t i = 0; i < sig.size(); ++i) sig[i] ^= ours[i];
    pk = spk;
  }
  const bool ours = ed25519_verify_vartime(pk, msg, sig);
  const bool theirs =
      crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), pk.data()) == 0;
  if (ours != theirs) std::abort();
  return 0;
}
